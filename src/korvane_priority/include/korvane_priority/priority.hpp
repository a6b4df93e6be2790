// Thread scheduling of the programs. The threads that carry motion commands
// (timers, command subscriptions, the DDS threads that deliver them) ask for
// real-time scheduling; bus telemetry (the bridge's receive thread, the
// telemetry-only programs) keeps ordinary scheduling below them. Telemetry can
// then take whatever CPU is left without making the command road late. Not
// below ordinary threads: the radio node takes the steering angle from
// can_data, and the status reporter must keep up with the bus where it can.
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

// Puts the calling thread, and the threads it starts from now on, on SCHED_FIFO
// at `priority`. Where the system refuses (no CAP_SYS_NICE and an rtprio limit
// below `priority`), logs one INFO line on `logger`, changes nothing and
// returns false.
bool request_command_priority(int priority, const rclcpp::Logger & logger);

// While one lives, the threads that the calling thread starts get ordinary
// scheduling, below the command road; the calling thread gets its real-time
// scheduling back at the end. On a thread that is not real-time (the request was refused) it does nothing,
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
