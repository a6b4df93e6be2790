#ifndef RCLCPP__CLOCK_HPP_
#define RCLCPP__CLOCK_HPP_

#include <atomic>
#include <cstdint>

#include "rcl/time.h"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp {

class TimeSource;

// A clock of one type. RCL_ROS_TIME reads the system clock unless a time source has
// switched it to simulated time, which then comes from the /clock topic.
class Clock
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Clock)

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Clock(const Clock &) = delete;
  Clock & operator=(const Clock &) = delete;
  ~Clock() = default;

  // Safe from any thread.
  Time now();

  // True when this is a ROS-time clock running on simulated time.
  bool ros_time_is_active();

  rcl_clock_type_t get_clock_type() const { return clock_type_; }

private:
  friend class TimeSource;

  const rcl_clock_type_t clock_type_;
  std::atomic<bool> ros_time_active_{false};
  std::atomic<int64_t> ros_time_ns_{0};
};

}  // namespace rclcpp

#endif  // RCLCPP__CLOCK_HPP_
