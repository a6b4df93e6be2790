/*
 * Keeps a timer's next due time on the steady clock in an atomic, so cancelling, resetting,
 * polling and claiming need no lock here. A successful claim moves the schedule on; cancelling and
 * resetting also notify the node, if it still exists.
 */
#include "rclcpp/timer.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "internal.hpp"

namespace rclcpp {

namespace {
int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}
}  // namespace

TimerBase::TimerBase(std::chrono::nanoseconds period)
  : period_ns_(period.count() < 0 ? 0 : period.count()), next_call_ns_(steady_now_ns() + period_ns_)
{
}

void TimerBase::cancel()
{
  canceled_.store(true);
  if (auto node = node_.lock()) {
    detail::notify(*node);
  }
}

void TimerBase::reset()
{
  // The new due time is stored before the flag clears, so a thread that sees the flag cleared and
  // then reads the due time gets the new one.
  next_call_ns_.store(steady_now_ns() + period_ns_);
  canceled_.store(false);
  if (auto node = node_.lock()) {
    detail::notify(*node);
  }
}

std::chrono::nanoseconds TimerBase::time_until_trigger() const
{
  if (canceled_.load()) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(next_call_ns_.load() - steady_now_ns());
}

bool TimerBase::is_ready() const
{
  return !canceled_.load() && steady_now_ns() >= next_call_ns_.load();
}

int64_t TimerBase::next_call_ns() const
{
  return canceled_.load() ? std::numeric_limits<int64_t>::max() : next_call_ns_.load();
}

bool TimerBase::claim_if_due(int64_t now_ns)
{
  int64_t due = next_call_ns_.load();
  if (canceled_.load() || now_ns < due) {
    return false;
  }
  // The next due time follows the schedule, not the moment of this call; periods missed
  // entirely are skipped.
  int64_t next = due + period_ns_;
  // With period 100, due 1000 and now 1350, next goes from 1100 to 1100 + 3 * 100 = 1400.
  if (next < now_ns) {
    next = period_ns_ == 0 ? now_ns : next + (1 + (now_ns - next) / period_ns_) * period_ns_;
  }
  // Fails when another claim or a reset has changed the due time since it was read; the caller
  // then gets false.
  return next_call_ns_.compare_exchange_strong(due, next);
}

}  // namespace rclcpp
