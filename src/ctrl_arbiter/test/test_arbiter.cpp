// The arbiter program as a separate process: this test publishes the three
// command sources (and, with simulated time, the clock) and reads /mc_ctrl.
//
// With simulated time the test owns the arbiter's node clock, so ages are
// exact. A message is stored at a known clock value only after the test has
// seen proof that the arbiter runs on that value: a new failsafe WARN line
// (possible only once the clock has moved on by at least its period) or a
// change of the chosen source. Holds at a clock value ("the next N outputs")
// can at worst miss a fault when the clock arrives late; they never fail a
// correct arbiter.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rosgraph_msgs/msg/clock.hpp"

using korvane_interfaces::msg::McCtrl;
using korvane_testing::Process;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kSec = 1000000000;
constexpr auto kDiscovery = 15s;  // DDS discovery plus a loaded machine
constexpr auto kSoon = 5s;        // something due within a few ticks

const char * const kWarnLine = "[ARBITER] All sources timeout, publishing FAILSAFE control";
const char * const kRadioLine = "[ARBITER] Using RADIO control";
const char * const kAutoLine = "[ARBITER] Using AUTO control";
const char * const kRemoteLine = "[ARBITER] Using REMOTE control";
const char * const kStartLine = "ArbitrationNode started, waiting for control sources...";

McCtrl cmd(uint8_t brake, uint8_t gear, uint16_t rpm, float angle, uint16_t angle_speed, bool sweep)
{
  McCtrl m;
  m.brake = brake;
  m.gear = gear;
  m.rpm = rpm;
  m.angle = angle;
  m.angle_speed = angle_speed;
  m.sweep = sweep;
  return m;
}

const McCtrl kSafe = cmd(1, 0, 0, 0.0f, 120, false);

// Field for field, the angle bit for bit.
bool same(const McCtrl & a, const McCtrl & b)
{
  return a.brake == b.brake && a.gear == b.gear && a.rpm == b.rpm &&
         std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0 && a.angle_speed == b.angle_speed &&
         a.sweep == b.sweep;
}

std::string str(const McCtrl & m)
{
  return "{brake " + std::to_string(m.brake) + ", gear " + std::to_string(m.gear) + ", rpm " +
         std::to_string(m.rpm) + ", angle " + std::to_string(m.angle) + ", angle_speed " +
         std::to_string(m.angle_speed) + ", sweep " + (m.sweep ? "true" : "false") + "}";
}

enum Source
{
  kRadio,
  kAuto,
  kRemote
};

// The test's side of the topics, spun on its own thread for the whole run.
class Bus : public rclcpp::Node
{
public:
  Bus() : rclcpp::Node("arbiter_test_bus")
  {
    pubs_[kRadio] = create_publisher<McCtrl>("/radio_mc_ctrl", rclcpp::QoS(10));
    pubs_[kAuto] = create_publisher<McCtrl>("/auto_mc_ctrl", rclcpp::QoS(10));
    pubs_[kRemote] = create_publisher<McCtrl>("/remote_mc_ctrl", rclcpp::QoS(10));
    clock_ = create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::QoS(10));
    sub_ =
      create_subscription<McCtrl>("/mc_ctrl", rclcpp::QoS(100), [this](std::shared_ptr<McCtrl> m) {
        std::lock_guard<std::mutex> lk(mu_);
        out_.push_back(*m);
        arrived_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
      });
  }

  void send(Source s, const McCtrl & m) { pubs_[s]->publish(m); }

  // A clock writer for each arbiter, so that no clock sample of an earlier
  // test can reach it.
  void new_clock_writer()
  {
    clock_ = create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::QoS(10));
  }

  void set_clock(int64_t ns)
  {
    rosgraph_msgs::msg::Clock c;
    c.clock.sec = static_cast<int32_t>(ns / kSec);
    c.clock.nanosec = static_cast<uint32_t>(ns % kSec);
    clock_->publish(c);
  }

  // Whether an arbiter is on the bus: all of its endpoints are matched, or,
  // with `present` false, none is left.
  bool arbiter_matched(bool present, bool sim_time) const
  {
    std::size_t n = 0;
    for (const auto & p : pubs_) {
      n += p->get_subscription_count() > 0 ? 1 : 0;
    }
    n += sub_->get_publisher_count() > 0 ? 1 : 0;
    if (sim_time) {
      n += clock_->get_subscription_count() > 0 ? 1 : 0;
    }
    return present ? n == (sim_time ? 5u : 4u) : n == 0 && clock_->get_subscription_count() == 0;
  }

  std::size_t count() const
  {
    std::lock_guard<std::mutex> lk(mu_);
    return out_.size();
  }

  std::vector<McCtrl> since(std::size_t from) const
  {
    std::lock_guard<std::mutex> lk(mu_);
    return from < out_.size() ? std::vector<McCtrl>(out_.begin() + from, out_.end())
                              : std::vector<McCtrl>{};
  }

  // When each output from number `from` on arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals_since(std::size_t from) const
  {
    std::lock_guard<std::mutex> lk(mu_);
    return from < arrived_.size() ? std::vector<std::chrono::steady_clock::time_point>(
                                      arrived_.begin() + from, arrived_.end())
                                  : std::vector<std::chrono::steady_clock::time_point>{};
  }

  // Waits until output number `index` has arrived and returns it.
  std::optional<McCtrl> at(std::size_t index, std::chrono::milliseconds timeout) const
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return out_.size() > index; })) {
      return std::nullopt;
    }
    return out_[index];
  }

private:
  rclcpp::Publisher<McCtrl>::SharedPtr pubs_[3];
  rclcpp::Publisher<rosgraph_msgs::msg::Clock>::SharedPtr clock_;
  rclcpp::Subscription<McCtrl>::SharedPtr sub_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<McCtrl> out_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;
};

std::shared_ptr<Bus> g_bus;

// Polls `done` every 10 ms, calling `repeat` before each look (publications
// here are idempotent: the same command, the same clock value).
bool eventually(const std::function<bool()> & done, std::chrono::milliseconds timeout,
                const std::function<void()> & repeat = {})
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (repeat) {
      repeat();
    }
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

class ArbiterTest : public ::testing::Test
{
protected:
  void TearDown() override { stop(SIGINT); }

  // `wrapper`: a command that execs the arbiter (same process) with other rights.
  void start(std::vector<std::string> ros_args = {}, bool sim_time = false,
             std::vector<std::string> wrapper = {})
  {
    // A previous arbiter must be gone, or its endpoints would count as ours.
    ASSERT_TRUE(eventually([] { return g_bus->arbiter_matched(false, true); }, kDiscovery));
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(ARBITER_EXE);
    if (sim_time) {
      g_bus->new_clock_writer();
      ros_args.insert(ros_args.begin(), {"-p", "use_sim_time:=true"});
    }
    if (!ros_args.empty()) {
      argv.push_back("--ros-args");
      argv.insert(argv.end(), ros_args.begin(), ros_args.end());
    }
    spawned_ = std::chrono::steady_clock::now();
    proc_.emplace(argv, Process::Env{{"RCUTILS_CONSOLE_OUTPUT_FORMAT",
                                      "[{severity}] [{time}] [{name}]: {message}"},
                                     {"RCUTILS_COLORIZED_OUTPUT", "0"},
                                     {"RCUTILS_LOGGING_BUFFERED_STREAM", "0"}});
    ASSERT_TRUE(eventually([&] { return g_bus->arbiter_matched(true, sim_time); }, kDiscovery))
      << proc_->text();
    // The arbiter publishes from its first tick on; our reader is matched
    // once one of those arrives.
    const std::size_t n = g_bus->count();
    ASSERT_TRUE(g_bus->at(n, kDiscovery)) << proc_->text();
  }

  void stop(int sig)
  {
    if (!proc_) {
      return;
    }
    ASSERT_TRUE(proc_->send_signal(sig)) << proc_->text();
    auto st = proc_->wait_for_exit(10s);
    ASSERT_TRUE(st) << "arbiter did not stop on signal " << sig << "\n" << proc_->text();
    EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << proc_->text();
    proc_.reset();
  }

  std::size_t lines(const char * text) const
  {
    return proc_->count_lines(std::string("[control_arbitrator]: ") + text);
  }

  // Waits for `n` lines containing `text`.
  bool await_lines(const char * text, std::size_t n, const std::function<void()> & repeat = {})
  {
    return eventually([&] { return lines(text) >= n; }, kSoon, repeat);
  }

  // Waits until the arbiter publishes `expected`, calling `repeat` meanwhile.
  // Returns the index of that output.
  std::optional<std::size_t> await_output(const McCtrl & expected,
                                          const std::function<void()> & repeat = {})
  {
    const std::size_t from = g_bus->count();
    std::optional<std::size_t> found;
    eventually(
      [&] {
        const auto outs = g_bus->since(from);
        for (std::size_t i = 0; i < outs.size(); ++i) {
          if (same(outs[i], expected)) {
            found = from + i;
            return true;
          }
        }
        return false;
      },
      kSoon, repeat);
    return found;
  }

  // Sends `m` once and waits until the arbiter publishes it. With simulated
  // time, where the moment of storage matters, a command is sent only once:
  // a repeated copy still in flight would be stored at the next clock value.
  bool deliver(Source s, const McCtrl & m)
  {
    g_bus->send(s, m);
    return await_output(m).has_value();
  }

  // With simulated time the node clock reads 0 until the first /clock sample.
  // One command from each source, stored at 0 and so stale from 200 ms on,
  // shows that the arbiter hears all three writers: from here on a single
  // send arrives. Resent only after a pause, and followed by a few ticks, so
  // that no copy is still on its way once the clock starts.
  void warm_up()
  {
    const Source order[] = {kRemote, kAuto, kRadio};  // each outranks the one before
    for (Source s : order) {
      const McCtrl probe = cmd(0, 0, static_cast<uint16_t>(9 + s), 0.5f, 121, false);
      auto last = std::chrono::steady_clock::now() - 1h;
      ASSERT_TRUE(await_output(probe,
                               [&] {
                                 if (std::chrono::steady_clock::now() - last > 500ms) {
                                   g_bus->send(s, probe);
                                   last = std::chrono::steady_clock::now();
                                 }
                               }))
        << proc_->text();
    }
    hold(5);
  }

  // The next `n` outputs from now on, calling `repeat` before each.
  std::vector<McCtrl> hold(std::size_t n, const std::function<void()> & repeat = {})
  {
    const std::size_t from = g_bus->count();
    for (std::size_t i = 0; i < n; ++i) {
      if (repeat) {
        repeat();
      }
      if (!g_bus->at(from + i, kSoon)) {
        ADD_FAILURE() << "the arbiter stopped publishing";
        break;
      }
    }
    auto outs = g_bus->since(from);
    outs.resize(std::min(outs.size(), n));
    return outs;
  }

  // Holds the simulated clock at `ns` for the next `n` outputs.
  std::vector<McCtrl> hold_clock(int64_t ns, std::size_t n)
  {
    return hold(n, [ns] { g_bus->set_clock(ns); });
  }

  void expect_all(const std::vector<McCtrl> & outs, const McCtrl & expected, const char * what)
  {
    for (const auto & m : outs) {
      ASSERT_TRUE(same(m, expected))
        << what << ": got " << str(m) << ", expected " << str(expected);
    }
  }

  // Moves the simulated clock to `ns` while nothing is fresh there, and waits
  // for the failsafe WARN line that proves the arbiter runs on it.
  void clock_barrier(int64_t ns)
  {
    const std::size_t warns = lines(kWarnLine);
    ASSERT_TRUE(await_lines(kWarnLine, warns + 1, [&] { g_bus->set_clock(ns); }))
      << "no failsafe line at clock " << ns << "\n"
      << proc_->text();
    ASSERT_TRUE(await_output(kSafe));
  }

  std::optional<Process> proc_;
  std::chrono::steady_clock::time_point spawned_;
};

// ---------------------------------------------------------------- system clock

TEST_F(ArbiterTest, PublishesSafeCommandWhileNoSourceHasSpoken)
{
  ASSERT_NO_FATAL_FAILURE(start());
  auto started = proc_->wait_for_line(kStartLine, kSoon);
  ASSERT_TRUE(started) << proc_->text();
  EXPECT_EQ(proc_->lines()[*started].rfind("[INFO] [", 0), 0u) << proc_->lines()[*started];
  EXPECT_EQ(lines(kStartLine), 1u);

  const std::size_t from = g_bus->count();
  const auto outs = hold(101);
  const auto t1 = std::chrono::steady_clock::now();
  expect_all(outs, kSafe, "no source");
  // One publication per 20 ms tick: the median spacing of their arrivals here
  // within 10 %. A late delivery shortens one spacing as it lengthens another.
  const auto arrived = g_bus->arrivals_since(from);
  ASSERT_GE(arrived.size(), 101u);
  std::vector<double> spacing;
  for (std::size_t i = 1; i < 101; ++i) {
    spacing.push_back(
      std::chrono::duration<double, std::milli>(arrived[i] - arrived[i - 1]).count());
  }
  std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
  const double median = spacing[spacing.size() / 2];
  std::printf("median spacing of 100 outputs: %.2f ms\n", median);
  EXPECT_NEAR(median, 20.0, 2.0);

  // The first failsafe line at once, then at most one per second of the
  // arbiter's life.
  ASSERT_TRUE(await_lines(kWarnLine, 1));
  std::size_t n = 0;
  for (const auto & l : proc_->lines()) {
    if (l.find(std::string("[control_arbitrator]: ") + kWarnLine) != std::string::npos) {
      EXPECT_EQ(l.rfind("[WARN] [", 0), 0u) << l;
      ++n;
    }
  }
  const double life = std::chrono::duration<double>(t1 - spawned_).count();
  EXPECT_LE(n, static_cast<std::size_t>(life) + 1) << proc_->text();
  EXPECT_EQ(lines(kRadioLine) + lines(kAutoLine) + lines(kRemoteLine), 0u);
}

// The command road asks for real-time scheduling; where the system refuses it
// the arbiter says so in one INFO line and runs as before.
TEST_F(ArbiterTest, RealTimeSchedulingWhereAllowedOneInfoLineWhereRefused)
{
  struct Case
  {
    const char * what;
    std::vector<std::string> wrapper;
    int policy;  // of the executor thread
    std::size_t refusal_lines;
  };
  const Case cases[] = {
    {"unprivileged: no CAP_SYS_NICE, rtprio limit 0",
     {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "prlimit", "--rtprio=0"},
     SCHED_OTHER,
     1},
    {"allowed", {}, SCHED_FIFO, 0},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.what);
    if (c.policy == SCHED_FIFO && ::geteuid() != 0) {
      std::printf("skipped '%s': needs root\n", c.what);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(start({}, false, c.wrapper));
    expect_all(hold(10), kSafe, "no source");
    ASSERT_TRUE(proc_->wait_for_line(kStartLine, kSoon)) << proc_->text();
    std::size_t refusals = 0;
    for (const auto & l : proc_->lines()) {
      if (l.find("[control_arbitrator]: [PRIO]") != std::string::npos) {
        EXPECT_EQ(l.rfind("[INFO] [", 0), 0u) << l;
        ++refusals;
      }
    }
    EXPECT_EQ(refusals, c.refusal_lines) << proc_->text();
    // The main thread is the executor's (its id is the process id).
    sched_param param{};
    const int policy = ::sched_getscheduler(proc_->pid());
    ::sched_getparam(proc_->pid(), &param);
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(param.sched_priority, c.policy == SCHED_FIFO ? 25 : 0);
    stop(SIGINT);
  }
}

TEST_F(ArbiterTest, RepublishesTheChosenCommandUnchanged)
{
  ASSERT_NO_FATAL_FAILURE(start());
  struct Row
  {
    Source source;
    McCtrl command;
    const char * line;
  };
  // Each row's source outranks the previous one, so it takes over at once.
  const Row rows[] = {
    {kRemote, cmd(0, 2, 6000, 45.0f, 1500, true), kRemoteLine},
    // Out of range values are not the arbiter's business.
    {kAuto, cmd(255, 255, 65535, -1.0e6f, 0, false), kAutoLine},
    {kRadio, cmd(0, 1, 500, -12.5f, 300, true), kRadioLine},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE(str(row.command));
    // A source that keeps talking, as the real ones do.
    auto idx = await_output(row.command, [&] { g_bus->send(row.source, row.command); });
    ASSERT_TRUE(idx) << proc_->text();
    expect_all(hold(10, [&] { g_bus->send(row.source, row.command); }), row.command, "live source");
    EXPECT_TRUE(await_lines(row.line, 1));
  }
}

TEST_F(ArbiterTest, PublishesOnlyTheLastOfABurst)
{
  ASSERT_NO_FATAL_FAILURE(start());
  // Make sure the arbiter hears us, then let the radio go stale again.
  const McCtrl probe = cmd(0, 1, 1, 1.0f, 200, false);
  ASSERT_TRUE(await_output(probe, [&] { g_bus->send(kRadio, probe); }));
  ASSERT_TRUE(await_output(kSafe));

  const std::size_t from = g_bus->count();
  for (uint16_t rpm = 1001; rpm <= 1008; ++rpm) {
    g_bus->send(kRadio, cmd(0, 1, rpm, 2.0f, 200, true));
  }
  const McCtrl last = cmd(0, 1, 1008, 2.0f, 200, true);
  ASSERT_TRUE(eventually(
    [&] {
      for (const auto & m : g_bus->since(from)) {
        if (same(m, last)) {
          return true;
        }
      }
      return false;
    },
    kSoon));
  ASSERT_TRUE(await_output(kSafe));  // stale again, 200 ms after the burst
  std::set<uint16_t> earlier;
  bool seen_last = false;
  for (const auto & m : g_bus->since(from)) {
    if (same(m, last)) {
      seen_last = true;
    } else if (!same(m, kSafe)) {
      EXPECT_FALSE(seen_last) << "an older command after the last one: " << str(m);
      earlier.insert(m.rpm);
    }
  }
  // A tick may fall inside the burst once; a queue would show all seven.
  EXPECT_LE(earlier.size(), 1u);
}

TEST_F(ArbiterTest, ExitsCleanlyOnSigterm)
{
  ASSERT_NO_FATAL_FAILURE(start());
  stop(SIGTERM);
}

// ------------------------------------------------------------ simulated clock

// Before any /clock message the node clock reads 0, so a source that never
// spoke would have age 0 if its flag were not checked.
TEST_F(ArbiterTest, NeverChoosesASourceThatNeverSpoke)
{
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  expect_all(hold(10), kSafe, "no source, clock at 0");
  const McCtrl remote = cmd(0, 2, 750, 3.5f, 400, false);
  ASSERT_TRUE(await_output(remote, [&] { g_bus->send(kRemote, remote); })) << proc_->text();
  expect_all(hold(10), remote, "only the remote source has spoken");
  // Throttled lines need the clock past their period since 0.
  EXPECT_EQ(lines(kWarnLine), 0u);
  EXPECT_EQ(lines(kRemoteLine), 0u);
}

TEST_F(ArbiterTest, PriorityTable)
{
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  ASSERT_NO_FATAL_FAILURE(warm_up());
  struct Row
  {
    bool radio, autonomous, remote;
    Source expected;
  };
  // Sources left out of a row spoke in earlier rows and are stale now.
  const Row rows[] = {
    {true, true, true, kRadio},    {false, true, true, kAuto},  {true, false, true, kRadio},
    {false, false, true, kRemote}, {true, true, false, kRadio}, {false, true, false, kAuto},
    {true, false, false, kRadio},
  };
  int64_t clock = 100 * kSec;
  uint16_t k = 0;
  for (const auto & row : rows) {
    SCOPED_TRACE("row " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(clock_barrier(clock));
    const McCtrl msgs[3] = {cmd(0, 1, static_cast<uint16_t>(100 + k), 1.0f, 201, true),
                            cmd(0, 2, static_cast<uint16_t>(200 + k), 2.0f, 202, false),
                            cmd(0, 1, static_cast<uint16_t>(300 + k), 3.0f, 203, true)};
    const bool fresh[3] = {row.radio, row.autonomous, row.remote};
    for (int s = 0; s < 3; ++s) {
      if (fresh[s]) {
        g_bus->send(static_cast<Source>(s), msgs[s]);
      }
    }
    ASSERT_TRUE(await_output(msgs[row.expected])) << proc_->text();
    expect_all(hold(10), msgs[row.expected], "highest fresh source");
    clock += 10 * kSec;
    ++k;
  }
}

TEST_F(ArbiterTest, FreshnessBoundaryAndSteppedBackClock)
{
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  ASSERT_NO_FATAL_FAILURE(warm_up());
  struct Row
  {
    Source subject;
    std::optional<Source> next;  // the source that takes over at 200 ms
  };
  const Row rows[] = {{kRadio, kAuto}, {kAuto, kRemote}, {kRemote, std::nullopt}};
  int64_t t0 = 100 * kSec;
  for (const auto & row : rows) {
    SCOPED_TRACE("subject " + std::to_string(row.subject));
    ASSERT_NO_FATAL_FAILURE(clock_barrier(t0));
    const McCtrl subject = cmd(0, 1, static_cast<uint16_t>(1000 + row.subject), -7.0f, 333, true);
    ASSERT_TRUE(deliver(row.subject, subject));

    // Stepped back just after the message was stored: a negative age is fresh.
    expect_all(hold_clock(t0 - 10 * kSec, 10), subject, "clock stepped back 10 s");
    // Silent, but still younger than 200 ms.
    expect_all(hold_clock(t0 + 199999999, 10), subject, "age 199,999,999 ns");

    // Exactly 200 ms: stale; the next source down (still talking) or the
    // safe command takes over.
    const McCtrl next = row.next ? cmd(0, 2, 2000, 9.0f, 444, false) : kSafe;
    g_bus->set_clock(t0 + 200000000);
    if (row.next) {
      g_bus->send(*row.next, next);  // stored at most 1 ns before this clock
    }
    auto idx = await_output(next, [&] { g_bus->set_clock(t0 + 200000000); });
    ASSERT_TRUE(idx) << proc_->text();
    expect_all(g_bus->since(*idx), next, "age 200,000,000 ns");
    expect_all(hold(10), next, "age 200,000,000 ns");
    t0 += 100 * kSec;
  }
}

TEST_F(ArbiterTest, ThrottlesEachLineOnTheNodeClock)
{
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  ASSERT_NO_FATAL_FAILURE(warm_up());
  const int64_t b = 1000 * kSec;
  const McCtrl radio = cmd(0, 1, 500, -12.5f, 300, true);
  const McCtrl remote = cmd(0, 1, 80, 4.0f, 150, false);

  // Failsafe: the first line at once, then once per 1000 ms, not sooner.
  ASSERT_NO_FATAL_FAILURE(clock_barrier(b));
  hold_clock(b + 999999999, 10);
  EXPECT_EQ(lines(kWarnLine), 1u);
  ASSERT_NO_FATAL_FAILURE(clock_barrier(b + kSec));  // second line exactly one period later

  // Radio, no source, radio again within 2 s: one radio line, one more
  // failsafe line.
  const int64_t t1 = b + kSec;
  ASSERT_TRUE(deliver(kRadio, radio));
  ASSERT_TRUE(await_lines(kRadioLine, 1));
  ASSERT_NO_FATAL_FAILURE(clock_barrier(t1 + 1600000000));  // radio stale, failsafe due again
  ASSERT_TRUE(deliver(kRadio, radio));
  hold(10);
  EXPECT_EQ(lines(kRadioLine), 1u);

  // 2.1 s after the first radio line: the switch to failsafe and back shows
  // the clock has moved; the radio line is due again. From here on the
  // failsafe line is not due (its last one was 0.5 s earlier), so a brief
  // failsafe output while a source catches up with the clock logs nothing.
  const int64_t t2 = t1 + 2100000000;
  ASSERT_TRUE(await_output(kSafe, [&] { g_bus->set_clock(t2); }));
  ASSERT_TRUE(deliver(kRadio, radio));
  ASSERT_TRUE(await_lines(kRadioLine, 2));

  // The radio goes silent while the remote source keeps talking: the remote
  // line appears at once when the remote command takes over.
  expect_all(hold(10,
                  [&] {
                    g_bus->set_clock(t2 + 100000000);
                    g_bus->send(kRemote, remote);
                  }),
             radio, "radio still fresh");
  ASSERT_TRUE(await_output(remote, [&] {
    g_bus->set_clock(t2 + 200000000);
    g_bus->send(kRemote, remote);
  }));
  ASSERT_TRUE(await_lines(kRemoteLine, 1));

  // Radio back and gone again within 2 s: neither line repeats.
  ASSERT_TRUE(deliver(kRadio, radio));
  ASSERT_TRUE(await_output(remote, [&] {
    g_bus->set_clock(t2 + 400000000);
    g_bus->send(kRemote, remote);
  }));
  hold(10);

  EXPECT_EQ(lines(kWarnLine), 3u);
  EXPECT_EQ(lines(kRadioLine), 2u);
  EXPECT_EQ(lines(kRemoteLine), 1u);
  EXPECT_EQ(lines(kAutoLine), 0u);
  EXPECT_EQ(lines(kStartLine), 1u);
}

TEST_F(ArbiterTest, SourceLinesRepeatEveryTwoSeconds)
{
  ASSERT_NO_FATAL_FAILURE(start({}, true));
  ASSERT_NO_FATAL_FAILURE(warm_up());
  struct Row
  {
    Source source;
    const char * line;
  };
  const Row rows[] = {{kRadio, kRadioLine}, {kAuto, kAutoLine}, {kRemote, kRemoteLine}};
  int64_t c0 = 100 * kSec;
  for (const auto & row : rows) {
    SCOPED_TRACE(row.line);
    // The source keeps talking at whatever the clock reads; a failsafe tick
    // in between, while a copy catches up with a clock step, is harmless here.
    const McCtrl m = cmd(0, 1, static_cast<uint16_t>(40 + row.source), 1.5f, 222, true);
    auto at = [&](int64_t ns) {
      return [&, ns] {
        g_bus->set_clock(ns);
        g_bus->send(row.source, m);
      };
    };
    ASSERT_NO_FATAL_FAILURE(clock_barrier(c0));
    ASSERT_TRUE(await_lines(row.line, 1, at(c0))) << proc_->text();
    hold(10, at(c0 + 2 * kSec - 1));
    EXPECT_EQ(lines(row.line), 1u);
    ASSERT_TRUE(await_lines(row.line, 2, at(c0 + 2 * kSec))) << proc_->text();
    hold(5);  // copies still on their way land on this row's clock
    c0 += 100 * kSec;
  }
}

TEST_F(ArbiterTest, WarnLineKeepsItsPeriodWithInfoDisabled)
{
  ASSERT_NO_FATAL_FAILURE(start({"--log-level", "control_arbitrator:=warn"}, true));
  ASSERT_NO_FATAL_FAILURE(warm_up());
  const int64_t b = 1000 * kSec;
  const McCtrl radio = cmd(0, 1, 500, -12.5f, 300, true);

  ASSERT_NO_FATAL_FAILURE(clock_barrier(b));
  hold_clock(b + 999999999, 10);
  EXPECT_EQ(lines(kWarnLine), 1u);
  ASSERT_NO_FATAL_FAILURE(clock_barrier(b + kSec));

  // A radio spell in between changes nothing for the failsafe line.
  ASSERT_TRUE(deliver(kRadio, radio));
  hold(5);
  ASSERT_TRUE(await_output(kSafe, [&] { g_bus->set_clock(b + kSec + 500000000); }));
  hold(10);
  EXPECT_EQ(lines(kWarnLine), 2u);
  ASSERT_NO_FATAL_FAILURE(clock_barrier(b + 2 * kSec));

  EXPECT_EQ(lines(kWarnLine), 3u);
  EXPECT_EQ(proc_->count_lines("[INFO]"), 0u) << proc_->text();
  EXPECT_EQ(proc_->count_lines("Using"), 0u);
}

}  // namespace

int main(int argc, char ** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Our own domain, shared with the arbiters we start, apart from other test programs.
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  rclcpp::init(argc, argv);
  g_bus = std::make_shared<Bus>();
  std::thread spinner([] { rclcpp::spin(g_bus); });
  const int status = RUN_ALL_TESTS();
  rclcpp::shutdown();
  spinner.join();
  g_bus.reset();
  return status;
}
