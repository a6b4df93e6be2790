/*
 * Does time arithmetic on one signed 64-bit nanosecond count and reads the clocks that produce it.
 * Messages split that count into whole seconds and a non-negative nanosecond part, so conversions
 * normalise on the way out. Sums and differences go through overflow-checked helpers that throw
 * instead of wrapping. A point in time also carries its clock's type: combining two points
 * requires equal types, while adding or subtracting a length keeps the type.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp {

namespace {

constexpr int64_t kNsPerSec = 1000000000LL;

// The compiler builtin reports overflow through its return value, which avoids the undefined
// behaviour of an overflowing signed +. The text in what becomes the exception message, so callers
// name their own operation.
int64_t checked_add(int64_t a, int64_t b, const char * what)
{
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    throw std::overflow_error(what);
  }
  return out;
}

int64_t checked_sub(int64_t a, int64_t b, const char * what)
{
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    throw std::overflow_error(what);
  }
  return out;
}

// The count starts at ClockT's own epoch. A steady clock's epoch is unspecified, so its values
// only make sense against other steady readings.
template <typename ClockT>
int64_t clock_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ClockT::now().time_since_epoch())
    .count();
}

}  // namespace

// Duration --------------------------------------------------------------------------------

Duration::Duration(int32_t seconds, uint32_t nanoseconds)
  : ns_(static_cast<int64_t>(seconds) * kNsPerSec + static_cast<int64_t>(nanoseconds))
{
}

Duration::Duration(rcl_duration_value_t nanoseconds) : ns_(nanoseconds) {}

Duration::Duration(std::chrono::nanoseconds nanoseconds) : ns_(nanoseconds.count()) {}

Duration::Duration(const builtin_interfaces::msg::Duration & duration_msg)
  : Duration(duration_msg.sec, duration_msg.nanosec)
{
}

Duration::operator builtin_interfaces::msg::Duration() const
{
  builtin_interfaces::msg::Duration msg;
  int64_t sec = ns_ / kNsPerSec;
  int64_t nsec = ns_ % kNsPerSec;
  // Division truncates toward zero, but nanosec is unsigned, so a negative remainder borrows one
  // second. -1500000000 ns first gives sec -1 and nsec -500000000, then sec -2 and nsec 500000000,
  // which still add up to -1.5 s.
  if (nsec < 0) {
    nsec += kNsPerSec;
    --sec;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(nsec);
  return msg;
}

Duration & Duration::operator=(const builtin_interfaces::msg::Duration & duration_msg)
{
  *this = Duration(duration_msg);
  return *this;
}

Duration Duration::operator+(const Duration & rhs) const
{
  return Duration(checked_add(ns_, rhs.ns_, "addition leads to int64_t overflow"));
}

Duration Duration::operator-(const Duration & rhs) const
{
  return Duration(checked_sub(ns_, rhs.ns_, "duration subtraction leads to int64_t overflow"));
}

Duration Duration::operator*(double scale) const
{
  // NaN has to be caught here, since it compares false with both limits below and would reach the
  // integer cast.
  if (!std::isfinite(scale)) {
    throw std::runtime_error("abnormal scale in rclcpp::Duration");
  }
  const long double product = static_cast<long double>(ns_) * scale;
  if (product > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
      product < static_cast<long double>(std::numeric_limits<int64_t>::min())) {
    throw std::overflow_error("duration scaling leads to int64_t overflow");
  }
  // The cast drops the fraction toward zero: 3 ns scaled by 0.5 is 1.5 and becomes 1 ns.
  return Duration(static_cast<int64_t>(product));
}

Duration & Duration::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}

Duration & Duration::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}

// The bound comes from the message's 32-bit seconds, not from int64_t. It lies far below the
// 64-bit limit, so adding a short duration to it does not throw.
Duration Duration::max() { return Duration(std::numeric_limits<int32_t>::max(), 999999999); }

Duration Duration::from_seconds(double seconds)
{
  // Rounds to the nearest nanosecond, so a product that lands just below a whole number in
  // floating point does not lose one.
  return Duration(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

double Duration::seconds() const { return static_cast<double>(ns_) * 1e-9; }

// Time ------------------------------------------------------------------------------------

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
  : ns_(0), clock_type_(clock_type)
{
  // The message constructor delegates here and so refuses negative seconds too. The plain
  // nanosecond constructor accepts negative counts, and subtracting a Duration can produce them.
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
  ns_ = static_cast<int64_t>(seconds) * kNsPerSec + static_cast<int64_t>(nanoseconds);
}

Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
  : ns_(nanoseconds), clock_type_(clock_type)
{
}

Time::Time(const builtin_interfaces::msg::Time & time_msg, rcl_clock_type_t clock_type)
  : Time(time_msg.sec, time_msg.nanosec, clock_type)
{
}

Time::operator builtin_interfaces::msg::Time() const
{
  builtin_interfaces::msg::Time msg;
  int64_t sec = ns_ / kNsPerSec;
  int64_t nsec = ns_ % kNsPerSec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    --sec;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(nsec);
  return msg;
}

// The clock type is replaced too: it comes from the constructor's default, not from the value this
// object held before.
Time & Time::operator=(const builtin_interfaces::msg::Time & time_msg)
{
  *this = Time(time_msg);
  return *this;
}

namespace {
// Compares the types alone, so ROS and system time do not mix even while both read the system
// clock.
void require_same_clock(const Time & a, const Time & b, const char * what)
{
  if (a.get_clock_type() != b.get_clock_type()) {
    throw std::runtime_error(what);
  }
}
}  // namespace

bool Time::operator==(const Time & rhs) const
{
  require_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ == rhs.ns_;
}

bool Time::operator!=(const Time & rhs) const { return !(*this == rhs); }

bool Time::operator<(const Time & rhs) const
{
  require_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ < rhs.ns_;
}

bool Time::operator<=(const Time & rhs) const
{
  require_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ <= rhs.ns_;
}

bool Time::operator>=(const Time & rhs) const
{
  require_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ >= rhs.ns_;
}

bool Time::operator>(const Time & rhs) const
{
  require_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ > rhs.ns_;
}

Time Time::operator+(const Duration & rhs) const
{
  return Time(checked_add(ns_, rhs.nanoseconds(), "addition leads to int64_t overflow"),
              clock_type_);
}

Duration Time::operator-(const Time & rhs) const
{
  require_same_clock(*this, rhs, "can't subtract times with different time sources");
  return Duration(checked_sub(ns_, rhs.ns_, "time subtraction leads to int64_t overflow"));
}

Time Time::operator-(const Duration & rhs) const
{
  return Time(checked_sub(ns_, rhs.nanoseconds(), "time subtraction leads to int64_t overflow"),
              clock_type_);
}

Time & Time::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}

Time & Time::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}

// At present-day epoch values, near 1.7e18 ns, neighbouring doubles lie 256 ns apart, so exact
// comparisons need the nanosecond count.
double Time::seconds() const { return static_cast<double>(ns_) * 1e-9; }

Time Time::max() { return Time(std::numeric_limits<int32_t>::max(), 999999999); }

Time operator+(const Duration & lhs, const Time & rhs) { return rhs + lhs; }

// Clock -----------------------------------------------------------------------------------

Clock::Clock(rcl_clock_type_t clock_type) : clock_type_(clock_type)
{
  // Rejecting other types here lets now() treat its default branch as system time.
  if (clock_type != RCL_ROS_TIME && clock_type != RCL_SYSTEM_TIME &&
      clock_type != RCL_STEADY_TIME) {
    throw std::invalid_argument("rclcpp::Clock needs a ROS, system or steady clock type");
  }
}

Time Clock::now()
{
  switch (clock_type_) {
    case RCL_ROS_TIME:
      // With ROS time active the stored value is returned; otherwise the system clock is read, but
      // the result keeps the ROS type.
      if (ros_time_active_.load()) {
        return Time(ros_time_ns_.load(), RCL_ROS_TIME);
      }
      return Time(clock_ns<std::chrono::system_clock>(), RCL_ROS_TIME);
    case RCL_STEADY_TIME:
      return Time(clock_ns<std::chrono::steady_clock>(), RCL_STEADY_TIME);
    default:
      return Time(clock_ns<std::chrono::system_clock>(), RCL_SYSTEM_TIME);
  }
}

bool Clock::ros_time_is_active() { return clock_type_ == RCL_ROS_TIME && ros_time_active_.load(); }

}  // namespace rclcpp
