// The last motion command received on mc_ctrl and when it arrived. Commands
// older than 100 whole milliseconds are not handed out: the frames then carry
// the safe command.
#pragma once

#include <chrono>
#include <mutex>

#include "korvane_interfaces/msg/mc_ctrl.hpp"

using McCtrl = korvane_interfaces::msg::McCtrl;

// Brake applied, gear 0, no speed, wheels straight at the slowest rate, no sweeping.
McCtrl safe_control();

// Clock is a parameter so that the freshness boundary can be driven exactly;
// the bridge uses the steady clock.
template <typename Clock>
class BasicControlCache
{
public:
  static constexpr std::chrono::milliseconds kMaxAge{100};

  BasicControlCache() : last_update_(), has_data_(false) {}
  BasicControlCache(const BasicControlCache &) = delete;
  BasicControlCache & operator=(const BasicControlCache &) = delete;

  void update(const McCtrl & msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ctrl_ = msg;
    last_update_ = Clock::now();
    has_data_ = true;
  }

  // True and `out` = the stored command while fresh; otherwise `out` is untouched.
  bool get(McCtrl & out)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_data_) {
      return false;
    }
    // Cut to whole milliseconds: 100 ms and a fraction is still fresh.
    const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_update_);
    if (age > kMaxAge) {
      return false;
    }
    out = last_ctrl_;
    return true;
  }

private:
  std::mutex mutex_;
  McCtrl last_ctrl_;
  typename Clock::time_point last_update_;
  bool has_data_;
};

using ControlCache = BasicControlCache<std::chrono::steady_clock>;

extern ControlCache control_cache;

// The cached command while fresh, else the safe command; decided on every call.
McCtrl get_safe_control();
