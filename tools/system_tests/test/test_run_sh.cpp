// scripts/run.sh as a user meets it: its MQTT viewer's fault set, and the whole
// demo end to end, with every command it prints run from this machine's shell.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvane_testing/process.hpp"

using korvane_testing::Process;
using namespace std::chrono_literals;

namespace {

const std::string kRunSh = RUN_SH;

std::string temp_path(const char * stem)
{
  return "/tmp/korvane-" + std::string(stem) + "-" + std::to_string(::getpid());
}

// ---------------------------------------------------------------------------
// The viewer alone, on streams of mosquitto_sub lines with chosen arrival times.

struct Msg
{
  double at;
  std::string topic;
  std::string payload;
};

std::string fault(int code, int level = 1)
{
  return "{\n    \"vin\": \"V\",\n    \"deviceName\": \"BMS\",\n    \"code\": " +
         std::to_string(code) +
         ",\n    \"msg\": \"X_ERR\",\n    \"level\": " + std::to_string(level) +
         ",\n    \"timestamp\": 1\n}";
}

// The status every 0.1 s from `from` to `to`, the screen's clock, merged with the faults.
std::vector<Msg> stream(double from, double to, std::vector<Msg> faults)
{
  std::vector<Msg> all;
  for (int i = 0; from + i * 0.1 <= to + 1e-9; ++i) {
    all.push_back({from + i * 0.1, "vehicle/V/info", "{\n    \"power\": 0.0\n}"});
  }
  all.insert(all.end(), faults.begin(), faults.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Msg & a, const Msg & b) { return a.at < b.at; });
  return all;
}

std::vector<Msg> every(int code, double from, double to, double period = 0.5)
{
  std::vector<Msg> v;
  for (double t = from; t <= to + 1e-9; t += period) {
    v.push_back({t, "vehicle/V/fault", fault(code, 2)});
  }
  return v;
}

// Faults listed on each screen, by the screen's second.
std::map<int, std::vector<int>> screens(const std::vector<Msg> & msgs)
{
  const std::string in = temp_path("view-in");
  {
    std::ofstream f(in);
    for (const auto & m : msgs) {
      char at[32];
      std::snprintf(at, sizeof at, "%.9f", m.at);
      f << at << " " << m.topic << " " << m.payload << "\n";
    }
  }
  Process view({"bash", "-c", "exec " + kRunSh + " --mqtt-view < " + in}, {{"TZ", "UTC"}});
  EXPECT_TRUE(view.wait_for_exit(30s)) << "the viewer did not end at the end of its input";
  view.wait_for_output_end(5s);
  std::remove(in.c_str());
  std::map<int, std::vector<int>> shown;
  std::map<int, bool> none_said;
  int sec = -1;
  for (const auto & l : view.lines(Process::Stream::Out)) {
    int h, m, s;
    if (std::sscanf(l.c_str(), "---- mqtt at %d:%d:%d", &h, &m, &s) == 3) {
      sec = h * 3600 + m * 60 + s;
      shown[sec].clear();  // the last screen of a second counts
      none_said[sec] = false;
    } else if (sec >= 0 && l.rfind("[mqtt]   ", 0) == 0) {
      shown[sec].push_back(std::stoi(l.substr(9)));
    } else if (sec >= 0 && l == "[mqtt] faults: no active faults") {
      none_said[sec] = true;
    }
  }
  for (const auto & [s, codes] : shown) {
    EXPECT_EQ(none_said[s], codes.empty()) << "screen at second " << s;
  }
  return shown;
}

TEST(RunViewer, ShowsTheFaultsActiveNow)
{
  struct Case
  {
    const char * what;
    std::vector<Msg> faults;
    std::map<int, std::vector<int>> expect;  // second -> faults on that screen
  };
  using V = std::vector<int>;
  std::vector<Msg> two = every(1701, 100.25, 104.0);
  for (const auto & m : every(1001, 100.3, 100.8)) {
    two.push_back(m);
  }
  const Case cases[] = {
    {"none ever", {}, {{101, V{}}, {102, V{}}, {104, V{}}}},
    {"appears, is re-sent, is cleared and goes within a period and a half",
     every(1001, 100.2, 102.2),
     {{101, V{1001}}, {102, V{1001}}, {103, V{}}, {104, V{}}}},
    {"a re-send a little late does not make it flicker",
     {{100.3, "vehicle/V/fault", fault(1001)},
      {101.05, "vehicle/V/fault", fault(1001)},
      {101.7, "vehicle/V/fault", fault(1001)}},
     {{101, V{1001}}, {102, V{1001}}, {103, V{}}}},
    {"one of two cleared; the other stays, in code order",
     two,
     {{101, V{1001, 1701}}, {102, V{1701}}, {104, V{1701}}}},
  };
  for (const auto & c : cases) {
    const auto shown = screens(stream(100.0, 104.5, c.faults));
    for (const auto & [sec, codes] : c.expect) {
      const auto it = shown.find(sec);
      ASSERT_NE(it, shown.end()) << c.what << ": no screen at second " << sec;
      EXPECT_EQ(it->second, codes) << c.what << ": screen at second " << sec;
    }
  }
}

// ---------------------------------------------------------------------------
// The demo end to end.

// What one system call costs, in microseconds, where run.sh runs the system:
// inside User-Mode Linux on a kernel without SocketCAN (dd moving 10,000 single
// bytes makes 20,000 calls), else on this machine (0: not measured).
double system_call_cost_us()
{
  if (std::system("ip link show vcan0 >/dev/null 2>&1 || modprobe -n vcan >/dev/null 2>&1") == 0) {
    return 0;
  }
  Process probe({UML_RUN, "-t", "120", "--", "sh", "-c",
                 "s=$(date +%s%N); dd if=/dev/zero of=/dev/null bs=1 count=10000 2>/dev/null; "
                 "e=$(date +%s%N); echo syscall_ns=$(( (e - s) / 20000 ))"});
  const auto at = probe.wait_for_line("syscall_ns=", 150s);
  if (!at) {
    return 0;
  }
  const std::string line = probe.lines()[*at];
  return std::atof(line.substr(line.find('=') + 1).c_str()) / 1000.0;
}

class RunSh : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // As in the other whole-system tests: past about 60 us a call, the five
    // programs, the simulated vehicle and the screen need more than the one CPU
    // of the guest, and a late screen could not be told from a fault.
    const char * env = std::getenv("KORVANE_SYSTEM_TESTS_MAX_SYSCALL_US");
    const double limit = env ? std::atof(env) : 60.0;
    const double cost = system_call_cost_us();
    std::printf("[run.sh] %.1f us per system call where the system runs (limit %.0f)\n", cost,
                limit);
    if (limit > 0 && cost > limit) {
      GTEST_SKIP() << "this machine takes " << static_cast<int>(cost + 0.5)
                   << " us per system call (limit " << limit
                   << "): too slow for the whole system to keep its own time limits";
    }
    run_ = std::make_unique<Process>(
      std::vector<std::string>{kRunSh},
      Process::Env{{"KORVANE_RUN_NO_BUILD", "1"},
                   {"KORVANE_RUN_INSTALL", INSTALL_BASE},
                   {"ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id())}});
  }

  void TearDown() override
  {
    if (run_ && run_->running()) {
      run_->send_signal(SIGTERM);
      run_->wait_for_exit(90s);
    }
    if (HasFailure() && run_) {
      const auto all = run_->lines();
      const std::size_t from = all.size() > 120 ? all.size() - 120 : 0;
      std::ostringstream tail;
      for (std::size_t i = from; i < all.size(); ++i) {
        tail << all[i] << "\n";
      }
      std::cout << "---- run.sh, last lines\n" << tail.str() << std::endl;
    }
  }

  // The screen shows `needle` after line `from`: returns the line's index.
  std::size_t expect_screen(const std::string & needle, std::size_t from,
                            std::chrono::seconds within)
  {
    const auto at = run_->wait_for_line(needle, within, Process::Stream::Both, from);
    EXPECT_TRUE(at) << "the screen never showed '" << needle << "' within " << within.count()
                    << " s";
    return at ? *at : from;
  }

  // Runs a printed command as a user would, from a shell here.
  static std::unique_ptr<Process> shell(const std::string & command)
  {
    return std::make_unique<Process>(std::vector<std::string>{"bash", "-c", command});
  }

  std::unique_ptr<Process> run_;
};

std::string printed(const std::vector<std::string> & lines, const std::string & needle)
{
  for (const auto & l : lines) {
    if (l.rfind("[run]   ", 0) == 0 && l.find(needle) != std::string::npos) {
      return l.substr(8);
    }
  }
  return {};
}

TEST_F(RunSh, RunsShowsObeysAndStops)
{
  const auto ready = run_->wait_for_line("[run] stop with Ctrl-C", 240s);
  ASSERT_TRUE(ready) << "run.sh did not come up";
  const auto lines = run_->lines();
  std::size_t at = *ready;

  // The screen: the bus, the MQTT messages, no faults, the radio driving.
  expect_screen("[bus]  vcan0  0CF1051E", at, 120s);
  expect_screen("[mqtt] vehicle/DEV01/info {", at, 120s);
  expect_screen("[mqtt] faults: no active faults", at, 120s);
  expect_screen("[arbiter] uses RADIO", at, 120s);

  // Every watch command as printed, from here, until the user's Ctrl-C.
  struct Watch
  {
    const char * printed;  // picks the printed line
    const char * shows;    // what its output holds
  };
  for (const Watch w : {Watch{"mosquitto_sub", "vehicle/DEV01/info"},
                        {"candump -ta vcan0", "0CF1051E"},
                        {"candump.log", "vcan0"},
                        {"ctrl_arbiter.log", "[ARBITER]"}}) {
    const std::string cmd = printed(lines, w.printed);
    ASSERT_FALSE(cmd.empty()) << "run.sh printed no command with " << w.printed;
    auto p = shell(cmd);
    EXPECT_TRUE(p->wait_for_line(w.shows, 90s)) << cmd << "\n" << p->text();
    p->send_signal(SIGINT);
    const auto st = p->wait_for_exit(30s);
    EXPECT_TRUE(st) << cmd << ": still running 30 s after Ctrl-C";
  }

  // Live commands, as printed: a fault comes and goes; a live stick command
  // holds the stick programme; the autonomous source takes over when the radio
  // link is lost.
  auto say = [&](const char * command) {
    const std::string cmd = printed(lines, std::string("'") + command + "'");
    ASSERT_FALSE(cmd.empty()) << "run.sh printed no command for " << command;
    auto p = shell(cmd);
    ASSERT_TRUE(p->wait_for_exit(10s));
  };
  const std::string logs = printed(lines, "ctrl_arbiter.log");
  const std::string sim_log =
    logs.substr(logs.find('/'), logs.rfind('/') - logs.find('/')) + "/vehicle_sim.log";

  say("fault 1001 2");
  at = expect_screen("[mqtt]   1001 BMS_TEMP_HIGH_ERR (BMS, level 2)", at, 90s);
  say("clear all");
  expect_screen("[mqtt] faults: no active faults", at, 90s);

  say("sbus steer=1392 throttle=1192 gear=1792");
  auto held = shell("tail -n +1 -f " + sim_log);
  EXPECT_TRUE(held->wait_for_line("script held until 'script resume'", 60s)) << held->text();
  say("auto on rpm=800");
  say("sbus lost");
  at = expect_screen("[arbiter] uses AUTO", at, 90s);
  say("script resume");
  EXPECT_TRUE(held->wait_for_line("script resumed", 60s)) << held->text();

  // Ctrl-C: everything stops in order, the run folder goes.
  const std::string run_dir = sim_log.substr(0, sim_log.find("/logs/"));
  run_->send_signal(SIGINT);
  const auto st = run_->wait_for_exit(150s);
  ASSERT_TRUE(st) << "run.sh still running 150 s after Ctrl-C";
  EXPECT_EQ(st->code(), 0) << st->describe();
  EXPECT_TRUE(run_->wait_for_line("[run] all stopped", 1s));
  EXPECT_NE(::access(run_dir.c_str(), F_OK), 0) << run_dir << " left behind";
}

}  // namespace
