// The timer tasks called tick by tick on a real vcan bus. The tasks keep their
// state in statics for the whole process, so every scenario runs in a child
// process of its own, forked before any task has run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "can_test_peer.hpp"
#include "mc/can_driver.hpp"
#include "mc/control_cache.hpp"
#include "mc/timer_tasks.hpp"

namespace {

using namespace std::chrono_literals;
using mc_test::RawSocket;

McCtrl command(uint8_t brake, uint8_t gear, uint16_t rpm, float angle, uint16_t rate, bool sweep)
{
  McCtrl c;
  c.brake = brake;
  c.gear = gear;
  c.rpm = rpm;
  c.angle = angle;
  c.angle_speed = rate;
  c.sweep = sweep;
  return c;
}

// Reads what the tasks put on the bus, through a socket of its own.
class Bus
{
public:
  Bus()
  {
    fd_ = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(::if_nametoindex("vcan0"));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("Bus: cannot bind to vcan0");
    }
  }
  ~Bus() { ::close(fd_); }
  Bus(const Bus &) = delete;
  Bus & operator=(const Bus &) = delete;

  // Sends a marker from another socket and returns everything before it, as
  // "ID#DATA" like candump prints it: once the marker is in, every frame
  // written before it has arrived too.
  std::vector<std::string> drain()
  {
    sender_.send(kMarker, {});
    std::vector<std::string> seen;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      can_frame f{};
      if (::poll(&p, 1, 2000) <= 0 || ::read(fd_, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) {
        seen.push_back("marker lost");
        return seen;
      }
      if ((f.can_id & CAN_EFF_MASK) == kMarker) {
        return seen;
      }
      seen.push_back(text(f));
    }
  }

private:
  static constexpr uint32_t kMarker = 0x7FD;

  static std::string text(const can_frame & f)
  {
    char buf[40];
    const bool ext = f.can_id & CAN_EFF_FLAG;
    std::snprintf(buf, sizeof buf, ext ? "%08X#" : "%03X#", f.can_id & CAN_EFF_MASK);
    std::string s = buf;
    for (int i = 0; i < f.can_dlc; ++i) {
      std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
      s += buf;
    }
    return s;
  }

  int fd_ = -1;
  RawSocket sender_;
};

// Runs `scenario` in a fresh child; it returns "" on success or what went wrong.
void runIsolated(const std::function<std::string()> & scenario)
{
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string err;
    try {
      err = scenario();
    } catch (const std::exception & e) {
      err = std::string("exception: ") + e.what();
    }
    (void)!::write(pipefd[1], err.data(), err.size());
    ::_exit(err.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

// Collects mismatches as text instead of asserting: the child has no gtest of its own.
struct Check
{
  std::ostringstream out;
  void eq(const std::string & got, const std::string & want, const char * what)
  {
    if (got != want) {
      out << what << ": got " << got << ", want " << want << "\n";
    }
  }
  void frames(const std::vector<std::string> & got, const std::vector<std::string> & want,
              const char * what)
  {
    std::string g, w;
    for (const auto & s : got) g += s + " ";
    for (const auto & s : want) w += s + " ";
    eq(g, w, what);
  }
};

const char * kSafeMcu = "0CF1051E#0000010400000000";
const char * kSafeEps = "469#2000000400001430";

TEST(TimerTasks, NoCommandGivesTheSafeFramesAndOneEnableFrame)
{
  runIsolated([] {
    Bus bus;
    CANDriver d;
    if (!d.open("vcan0")) return std::string("open failed");
    Check c;
    for (int i = 0; i < 3; ++i) {
      mcuTimerTask(d);
      epsTimerTask(d);
      vcuTimerTask(d);
    }
    c.frames(bus.drain(),
             {kSafeMcu, kSafeEps, "210#0100000000000000", kSafeMcu, kSafeEps, kSafeMcu, kSafeEps},
             "three ticks");
    return c.out.str();
  });
}

TEST(TimerTasks, SweepOnTheFirstTickSendsEnableThenBothSweepFrames)
{
  runIsolated([] {
    Bus bus;
    CANDriver d;
    if (!d.open("vcan0")) return std::string("open failed");
    Check c;
    control_cache.update(command(0, 1, 1500, 10.0f, 600, true));
    vcuTimerTask(d);
    c.frames(bus.drain(), {"210#0100000000000000", "211#0164646464646464", "212#6464646464646464"},
             "first tick");
    control_cache.update(command(0, 1, 1500, 10.0f, 600, true));
    vcuTimerTask(d);
    c.frames(bus.drain(), {}, "sweep unchanged");
    mcuTimerTask(d);
    epsTimerTask(d);
    c.frames(bus.drain(), {"0CF1051E#DC05010100000000", "469#2000000446006406"}, "command");
    return c.out.str();
  });
}

TEST(TimerTasks, StaleCommandAfterSweepingSendsOneZeroPairAndTheSafeFrames)
{
  runIsolated([] {
    Bus bus;
    CANDriver d;
    if (!d.open("vcan0")) return std::string("open failed");
    Check c;
    control_cache.update(command(0, 2, 3000, -10.0f, 120, true));
    vcuTimerTask(d);
    mcuTimerTask(d);
    epsTimerTask(d);
    c.frames(bus.drain(),
             {"210#0100000000000000", "211#0164646464646464", "212#6464646464646464",
              "0CF1051E#B80B010200000000", "469#20000003BA00148D"},
             "fresh");
    std::this_thread::sleep_for(150ms);  // past the 100 ms freshness limit
    mcuTimerTask(d);
    epsTimerTask(d);
    vcuTimerTask(d);
    vcuTimerTask(d);
    c.frames(bus.drain(), {kSafeMcu, kSafeEps, "211#0000000000000000", "212#0000000000000000"},
             "stale");
    return c.out.str();
  });
}

// Steps the wall clock of the guest; the destructor undoes every step.
class WallClock
{
public:
  WallClock() = default;
  ~WallClock() { step(-offset_); }
  WallClock(const WallClock &) = delete;
  WallClock & operator=(const WallClock &) = delete;

  bool step(std::chrono::nanoseconds by)
  {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto t = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + by;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t);
    const timespec to{static_cast<time_t>(s.count()), static_cast<long>((t - s).count())};
    if (::clock_settime(CLOCK_REALTIME, &to) != 0) {
      return false;
    }
    offset_ += by;
    return true;
  }

private:
  std::chrono::nanoseconds offset_{0};
};

// A command's age is measured on a clock that nobody sets: a step of the wall
// clock neither revives a stale command nor ages a fresh one.
TEST(TimerTasks, WallClockStepsDoNotChangeWhatIsFresh)
{
  if (!mc_test::inside_user_mode_linux()) {
    GTEST_SKIP() << "sets the wall clock: only inside a User-Mode Linux guest";
  }
  runIsolated([] {
    Bus bus;
    CANDriver d;
    if (!d.open("vcan0")) return std::string("open failed");
    Check c;
    WallClock wall;
    control_cache.update(command(0, 2, 3000, -10.0f, 120, false));
    std::this_thread::sleep_for(150ms);  // stale
    if (!wall.step(-10s)) return std::string("clock_settime failed");
    mcuTimerTask(d);
    c.frames(bus.drain(), {kSafeMcu}, "stale, wall clock stepped back");

    control_cache.update(command(0, 2, 3000, -10.0f, 120, false));
    if (!wall.step(10s)) return std::string("clock_settime failed");
    mcuTimerTask(d);
    c.frames(bus.drain(), {"0CF1051E#B80B010200000000"}, "fresh, wall clock stepped forward");
    return c.out.str();
  });
}

TEST(TimerTasks, EnableFrameIsNotRetriedAfterAFailedWrite)
{
  runIsolated([] {
    Bus bus;
    CANDriver d;  // not open yet: every send is refused
    Check c;
    control_cache.update(command(0, 0, 0, 0.0f, 120, true));
    vcuTimerTask(d);  // enable and sweep frames lost; both still count as sent
    if (!d.open("vcan0")) return std::string("open failed");
    control_cache.update(command(0, 0, 0, 0.0f, 120, true));
    vcuTimerTask(d);
    vcuTimerTask(d);
    c.frames(bus.drain(), {}, "after the failed first tick");
    return c.out.str();
  });
}

TEST(TimerTasks, FieldsAreLimitedByTheFrames)
{
  runIsolated([] {
    Bus bus;
    CANDriver d;
    if (!d.open("vcan0")) return std::string("open failed");
    Check c;
    control_cache.update(command(7, 6, 65535, 0.0f, 65535, false));
    mcuTimerTask(d);
    epsTimerTask(d);
    // gear 6 -> code 2 with the brake bit; rpm limited to 6000; rate byte 250
    c.frames(bus.drain(), {"0CF1051E#7017010600000000", "469#200000040000FADE"}, "limited");
    return c.out.str();
  });
}

}  // namespace
