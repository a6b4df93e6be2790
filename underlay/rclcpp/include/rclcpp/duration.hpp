/*
 * Holds a signed time span as one nanosecond count and converts it to and from std::chrono
 * durations, builtin_interfaces messages and seconds as a double. Constructors reduce their input
 * to that count, which the comparisons and to_chrono() read directly. There is no default
 * constructor, so a span has to be given a value when it is created.
 */
#ifndef RCLCPP__DURATION_HPP_
#define RCLCPP__DURATION_HPP_

#include <chrono>
#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"
#include "rcl/time.h"

namespace rclcpp {

// A signed span of time in nanoseconds.
class Duration
{
public:
  Duration(int32_t seconds, uint32_t nanoseconds);
  // Explicit, so a bare integer cannot turn into a span of nanoseconds unnoticed.
  explicit Duration(rcl_duration_value_t nanoseconds);
  explicit Duration(std::chrono::nanoseconds nanoseconds);
  // Delegation picks the non-template nanoseconds constructor, which wins over this template on an
  // equal match, so it does not recurse. The cast truncates toward zero: duration<double>(1.5)
  // becomes 1500000000.
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period> & duration)  // NOLINT: implicit as in rclcpp
    : Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration))
  {
  }
  Duration(const builtin_interfaces::msg::Duration & duration_msg);  // NOLINT
  Duration(const Duration & rhs) = default;
  Duration & operator=(const Duration & rhs) = default;
  ~Duration() = default;

  operator builtin_interfaces::msg::Duration() const;
  Duration & operator=(const builtin_interfaces::msg::Duration & duration_msg);

  bool operator==(const Duration & rhs) const { return ns_ == rhs.ns_; }
  bool operator!=(const Duration & rhs) const { return ns_ != rhs.ns_; }
  bool operator<(const Duration & rhs) const { return ns_ < rhs.ns_; }
  bool operator<=(const Duration & rhs) const { return ns_ <= rhs.ns_; }
  bool operator>(const Duration & rhs) const { return ns_ > rhs.ns_; }
  bool operator>=(const Duration & rhs) const { return ns_ >= rhs.ns_; }

  // Throw std::overflow_error when the result leaves the int64 nanosecond range.
  Duration operator+(const Duration & rhs) const;
  Duration operator-(const Duration & rhs) const;
  Duration operator*(double scale) const;
  Duration & operator+=(const Duration & rhs);
  Duration & operator-=(const Duration & rhs);

  static Duration max();
  static Duration from_seconds(double seconds);
  static Duration from_nanoseconds(rcl_duration_value_t nanoseconds)
  {
    return Duration(nanoseconds);
  }

  rcl_duration_value_t nanoseconds() const { return ns_; }
  double seconds() const;

  template <class DurationT>
  DurationT to_chrono() const
  {
    // Truncates toward zero for coarser integer units: 1500000000 ns gives 1500 in milliseconds
    // but 1 in seconds.
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(ns_));
  }

private:
  rcl_duration_value_t ns_;
};

}  // namespace rclcpp

#endif  // RCLCPP__DURATION_HPP_
