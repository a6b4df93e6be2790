// Thread scheduling of the programs. The threads that carry motion commands
// (timers, command subscriptions, the DDS threads that deliver them) ask for
// real-time scheduling; the bridge's bus receive thread keeps ordinary
// scheduling, and the telemetry-only programs run below ordinary threads.
// Telemetry can then take whatever CPU is left without making the command road
// late.
#ifndef KORVANE_PRIORITY__PRIORITY_HPP_
#define KORVANE_PRIORITY__PRIORITY_HPP_

#include <sched.h>

#include "rclcpp/logger.hpp"

namespace korvane_priority {

// SCHED_FIFO levels, lowest of the three for the radio node, whose executor
// also takes every can_data message; the bridge's timers write the frames and
// come first. All well below the kernel's own real-time threads (50 and up).
constexpr int kBridgePriority = 30;
constexpr int kArbiterPriority = 25;
constexpr int kRadioPriority = 20;

// The telemetry-only programs keep ordinary scheduling at this nice value.
constexpr int kTelemetryNice = 10;

// Puts the calling thread, and the threads it starts from now on, on SCHED_FIFO
// at `priority`. Where the system refuses (no CAP_SYS_NICE and an rtprio limit
// below `priority`), logs one INFO line on `logger`, changes nothing and
// returns false.
bool request_command_priority(int priority, const rclcpp::Logger & logger);

// Raises the nice value of the calling thread, and of the threads it starts
// from now on, to at least kTelemetryNice. Needs no privilege.
bool lower_to_telemetry_priority();

// While one lives, the threads that the calling thread starts get ordinary
// scheduling, below the command road; the calling thread gets its real-time
// scheduling back at the end. Not a nice value as for the telemetry programs:
// the radio node takes the steering angle from what such a thread republishes.
// On a thread that is not real-time (the request was refused) it does nothing,
// so a refused request leaves every thread as it was.
class TelemetryThreads
{
public:
  TelemetryThreads();
  ~TelemetryThreads();
  TelemetryThreads(const TelemetryThreads &) = delete;
  TelemetryThreads & operator=(const TelemetryThreads &) = delete;

private:
  bool active_ = false;
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

}  // namespace korvane_priority

#endif  // KORVANE_PRIORITY__PRIORITY_HPP_
