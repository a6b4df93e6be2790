#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace rclcpp {

// A point in time on one of the clock types. Times of different clock types cannot be
// compared or subtracted: those operations throw std::runtime_error.
class Time
{
public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Time(const Time & rhs) = default;
  Time(const builtin_interfaces::msg::Time & time_msg,  // NOLINT: implicit as in rclcpp
       rcl_clock_type_t clock_type = RCL_ROS_TIME);
  ~Time() = default;

  operator builtin_interfaces::msg::Time() const;
  Time & operator=(const Time & rhs) = default;
  Time & operator=(const builtin_interfaces::msg::Time & time_msg);

  bool operator==(const Time & rhs) const;
  bool operator!=(const Time & rhs) const;
  bool operator<(const Time & rhs) const;
  bool operator<=(const Time & rhs) const;
  bool operator>=(const Time & rhs) const;
  bool operator>(const Time & rhs) const;

  Time operator+(const Duration & rhs) const;
  Duration operator-(const Time & rhs) const;
  Time operator-(const Duration & rhs) const;
  Time & operator+=(const Duration & rhs);
  Time & operator-=(const Duration & rhs);

  rcl_time_point_value_t nanoseconds() const { return ns_; }
  double seconds() const;
  rcl_clock_type_t get_clock_type() const { return clock_type_; }

  static Time max();

private:
  rcl_time_point_value_t ns_;
  rcl_clock_type_t clock_type_;
};

Time operator+(const Duration & lhs, const Time & rhs);

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
