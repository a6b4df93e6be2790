#include "korvane_priority/priority.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rclcpp/logging.hpp"

namespace korvane_priority {

namespace {

// Linux keeps the nice value per thread: PRIO_PROCESS with a thread id.
id_t this_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

int current_nice()
{
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, this_thread_id());
  return errno == 0 ? n : 0;
}

bool set_nice(int nice) { return ::setpriority(PRIO_PROCESS, this_thread_id(), nice) == 0; }

}  // namespace

bool request_command_priority(int priority, const rclcpp::Logger & logger)
{
  sched_param param{};
  param.sched_priority = priority;
  const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
  if (err != 0) {
    RCLCPP_INFO(logger,
                "[PRIO] real-time scheduling refused (SCHED_FIFO %d: %s); running at normal "
                "priority. Grant CAP_SYS_NICE or an rtprio limit of at least %d for it",
                priority, std::strerror(err), priority);
    return false;
  }
  return true;
}

bool lower_to_telemetry_priority()
{
  // Never lower a nice value that is already higher: that would raise the thread.
  return set_nice(std::max(current_nice(), kTelemetryNice));
}

TelemetryThreads::TelemetryThreads()
{
  if (::pthread_getschedparam(::pthread_self(), &policy_, &param_) != 0 ||
      (policy_ != SCHED_FIFO && policy_ != SCHED_RR)) {
    return;
  }
  sched_param normal{};
  normal.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal) != 0) {
    return;
  }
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
