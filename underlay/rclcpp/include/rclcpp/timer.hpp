#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "rclcpp/macros.hpp"

namespace rclcpp {

namespace detail {
class NodeCore;
}  // namespace detail

// A periodic timer on the steady clock: due one period after creation (or reset), then
// every period after the previous due time, so lateness does not accumulate; periods
// missed entirely are skipped. The executor holds timers weakly: a timer runs only while
// someone holds a shared pointer to it.
class TimerBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(TimerBase)

  explicit TimerBase(std::chrono::nanoseconds period);
  TimerBase(const TimerBase &) = delete;
  TimerBase & operator=(const TimerBase &) = delete;
  virtual ~TimerBase() = default;

  void cancel();
  bool is_canceled() const { return canceled_.load(); }
  // Due again one period from now; also revives a canceled timer.
  void reset();

  // Time left until the timer is due (negative when overdue); max() when canceled.
  std::chrono::nanoseconds time_until_trigger() const;
  bool is_ready() const;

  virtual void execute_callback() = 0;

  // Executor side: when due at `now_ns`, moves the due time on and returns true.
  bool claim_if_due(int64_t now_ns);
  // Steady-clock due time in ns; INT64_MAX when canceled.
  int64_t next_call_ns() const;
  void attach(const std::weak_ptr<detail::NodeCore> & node) { node_ = node; }

private:
  const int64_t period_ns_;
  std::atomic<int64_t> next_call_ns_;
  std::atomic<bool> canceled_{false};
  std::weak_ptr<detail::NodeCore> node_;
};

template <typename FunctorT>
class GenericTimer : public TimerBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer<FunctorT>)

  GenericTimer(std::chrono::nanoseconds period, FunctorT && callback)
    : TimerBase(period), callback_(std::forward<FunctorT>(callback))
  {
  }

  void execute_callback() override
  {
    if constexpr (std::is_invocable<FunctorT &, TimerBase &>::value) {
      callback_(*this);
    } else {
      static_assert(std::is_invocable<FunctorT &>::value,
                    "timer callback must take no argument or a rclcpp::TimerBase &");
      callback_();
    }
  }

private:
  FunctorT callback_;
};

template <typename FunctorT>
class WallTimer : public GenericTimer<FunctorT>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(WallTimer<FunctorT>)

  WallTimer(std::chrono::nanoseconds period, FunctorT && callback)
    : GenericTimer<FunctorT>(period, std::forward<FunctorT>(callback))
  {
  }
};

}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
