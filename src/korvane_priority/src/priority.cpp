/*
 * Moves the calling thread onto SCHED_FIFO, and lets a scope drop it to SCHED_OTHER so that
 * threads started meanwhile inherit ordinary scheduling, then puts the saved policy back.
 */
#include "korvane_priority/priority.hpp"

#include <pthread.h>

#include <cstring>

#include "rclcpp/logging.hpp"

namespace korvane_priority {

bool request_command_priority(int priority, const rclcpp::Logger & logger)
{
  sched_param param{};
  param.sched_priority = priority;
  const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
  // pthread calls return the error number instead of setting errno, so strerror is given err.
  if (err != 0) {
    RCLCPP_INFO(logger,
                "[PRIO] real-time scheduling refused (SCHED_FIFO %d: %s); running at normal "
                "priority. Grant CAP_SYS_NICE or an rtprio limit of at least %d for it",
                priority, std::strerror(err), priority);
    return false;
  }
  return true;
}

TelemetryThreads::TelemetryThreads()
{
  if (::pthread_getschedparam(::pthread_self(), &policy_, &param_) != 0 ||
      (policy_ != SCHED_FIFO && policy_ != SCHED_RR)) {
    return;
  }
  sched_param normal{};
  // SCHED_OTHER accepts only static priority 0.
  normal.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal) != 0) {
    return;
  }
  // Set last, so the destructor restores scheduling only where it was really changed.
  active_ = true;
}

TelemetryThreads::~TelemetryThreads()
{
  if (!active_) {
    return;
  }
  (void)::pthread_setschedparam(::pthread_self(), policy_, &param_);
}

}  // namespace korvane_priority
