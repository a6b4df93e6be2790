// Benchmark of the CAN bridge program on a vcan bus; run it inside User-Mode
// Linux with bench/run_bench.sh (or directly where the kernel has vcan0). Prints
// figures only and never fails on a number:
//  (a) the spread of the 50 ms and 100 ms frame periods as candump timestamps
//      them, idle and while cangen loads the bus, beside cangen's own gaps;
//  (b) the highest cangen rate at which every frame reaches can_data, against the
//      1 Mbit/s classic-CAN ceiling, and the bridge's CPU time per received frame
//      beside candump's on the same load;
//  (c) the time from the last McCtrl to the first safe-command frame, 20 trials.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "can_test_peer.hpp"
#include "mc_program.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvane_testing::Process;

namespace {

const std::string kConfig = R"({"can_dev": "vcan0"})";
constexpr uint32_t kLoadId = 0x5AA;

struct Spread
{
  std::size_t n = 0;
  double median = 0, p99 = 0, max_dev = 0;
};

Spread spread(std::vector<double> v, double nominal)
{
  Spread s;
  s.n = v.size();
  if (v.empty()) {
    return s;
  }
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  for (double x : v) {
    s.max_dev = std::max(s.max_dev, std::fabs(x - nominal));
  }
  return s;
}

// Gaps in ms between consecutive frames of one identifier in candump -L lines.
std::vector<double> gaps(const std::vector<std::string> & lines, const std::string & id,
                         double t_from, double t_to)
{
  std::vector<double> r;
  double last = -1;
  for (const auto & line : lines) {
    const auto d = mc_test::parse_dump_line(line);
    if (!d || d->t < t_from || d->t > t_to || d->frame.rfind(id + "#", 0) != 0) {
      continue;
    }
    if (last >= 0) {
      r.push_back((d->t - last) * 1000.0);
    }
    last = d->t;
  }
  return r;
}

double now_realtime()
{
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto paren = s.rfind(')');
  if (paren == std::string::npos) {
    return 0;
  }
  std::istringstream in(s.substr(paren + 2));  // field 3 onwards
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print_spread(const char * what, const Spread & s, double nominal)
{
  std::printf("    %-38s n=%4zu  median %7.2f  p99 %7.2f  max |dev from %3.0f| %7.2f ms\n", what,
              s.n, s.median, s.p99, nominal, s.max_dev);
}

// Keeps the 100 ms timer sending: publishes the command every 20 ms and flips
// its sweep flag whenever a 0x211 frame shows the last flip, so every vehicle-
// control tick sends one 0x211 and their spacing is that timer's period.
class SweepPingPong
{
public:
  explicit SweepPingPong(mc_test::RosPeer & ros) : ros_(ros)
  {
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { write(); });
  }
  ~SweepPingPong()
  {
    stop_ = true;
    reader_.join();
    writer_.join();
  }

private:
  void read()
  {
    mc_test::RawSocket sock;
    sock.set_filter(0x211, CAN_SFF_MASK);
    while (!stop_) {
      const auto f = sock.receive_any(100ms);
      if (f && f->can_id == 0x211) {
        sweep_ = f->data[0] == 0;
      }
    }
  }
  void write()
  {
    while (!stop_) {
      ros_.publish(mc_test::command(0, 1, 1000, 5.0f, 300, sweep_));
      std::this_thread::sleep_for(20ms);
    }
  }

  mc_test::RosPeer & ros_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sweep_{true};
  std::thread reader_, writer_;
};

void bench_periods()
{
  mc_test::RosPeer ros(0);
  std::printf("(a) frame periods, from candump -L timestamps (kernel receive time)\n");
  mc_test::ConfigPrefix prefix(kConfig);
  mc_test::McProgram mc(prefix);
  if (!ros.wait_for_program()) {
    std::printf("    the program was not discovered\n");
    return;
  }
  // Only the measured frames pass this candump's kernel filter; a second one
  // watches cangen's frames as the baseline.
  Process dump({"candump", "-L", "vcan0,0CF1051E:1FFFFFFF,469:7FF,211:7FF"});
  Process load_dump({"candump", "-L", "vcan0,5AA:7FF"});
  double idle_from, idle_to, load_from, load_to;
  {
    SweepPingPong pingpong(ros);
    std::this_thread::sleep_for(1s);
    idle_from = now_realtime();
    std::this_thread::sleep_for(8s);
    idle_to = now_realtime();
    // Bursts of 8 every 1 ms asked for; what cangen achieves is printed below.
    Process gen(
      {"cangen", "vcan0", "-g", "1", "-c", "8", "-I", "5AA", "-L", "8", "-D", "i", "-p", "10"});
    std::this_thread::sleep_for(1s);
    load_from = now_realtime();
    std::this_thread::sleep_for(8s);
    load_to = now_realtime();
    gen.send_signal(SIGINT);
    gen.wait_for_exit(2s);
  }
  mc.interrupt();
  std::this_thread::sleep_for(200ms);
  const auto lines = dump.lines(Process::Stream::Out);
  const auto load_gaps = gaps(load_dump.lines(Process::Stream::Out), "5AA", load_from, load_to);
  const double load_rate = static_cast<double>(load_gaps.size()) / (load_to - load_from);
  for (const auto & [label, from, to] :
       {std::tuple<std::string, double, double>{"idle", idle_from, idle_to},
        {"cangen load, " + std::to_string(static_cast<int>(load_rate)) + " frames/s", load_from,
         load_to}}) {
    std::printf("  %s:\n", label.c_str());
    print_spread("0x0CF1051E (50 ms motor controller)",
                 spread(gaps(lines, "0CF1051E", from, to), 50), 50);
    print_spread("0x469 (50 ms steering)", spread(gaps(lines, "469", from, to), 50), 50);
    // A 0x211 gap of two ticks or more means the ping-pong answer came late (a
    // limit of this measurement): those are counted, the rest make the spread.
    std::vector<double> ticks, late;
    for (double g : gaps(lines, "211", from, to)) {
      (g < 150 ? ticks : late).push_back(g);
    }
    print_spread("0x211 (100 ms vehicle control unit)", spread(ticks, 100), 100);
    if (!late.empty()) {
      std::printf("    %-38s %zu gaps of two ticks or more left out\n", "", late.size());
    }
  }
  const Spread base = spread(load_gaps, 0.125);
  std::printf("  baseline, cangen's own gaps (asked 8 per ms): n=%zu median %.3f p99 %.3f ms\n",
              base.n, base.median, base.p99);
}

void bench_throughput()
{
  // Deep history on the listening side: losses are then the bridge's and its
  // publisher's (keep-last 10), not this reader's queue.
  mc_test::RosPeer ros(20000);
  std::printf(
    "(b) cangen load -> can_data, 8-byte standard frames; 1 Mbit/s classic CAN carries about\n"
    "    7,400 (worst-case stuffing) to 9,000 such frames/s\n");
  mc_test::ConfigPrefix prefix(kConfig);
  mc_test::McProgram mc(prefix);
  if (!ros.wait_for_program()) {
    std::printf("    the program was not discovered\n");
    return;
  }
  // Both directions matched once a probe frame comes through.
  bool matched = false;
  for (int i = 0; i < 100 && !matched; ++i) {
    mc_test::cansend("7FC#");
    matched = ros.wait_for_frame(0x7FC, 200ms).has_value();
  }
  if (!matched) {
    std::printf("    can_data never arrived\n");
    return;
  }
  // The bridge's idle CPU (its timers) is taken off the figures below.
  const double idle_t0 = cpu_seconds(mc.proc().pid());
  const auto idle_w0 = Clock::now();
  std::this_thread::sleep_for(2s);
  const double idle_rate = (cpu_seconds(mc.proc().pid()) - idle_t0) /
                           std::chrono::duration<double>(Clock::now() - idle_w0).count();

  std::printf("    %-10s %-10s %8s %10s %8s %16s %16s\n", "gap asked", "burst", "sent",
              "achieved/s", "lost", "bridge us/frame", "candump us/frame");
  double best_rate = 0;
  struct Step
  {
    const char * gap;
    int burst;
    int n;
  };
  for (const Step step : {Step{"20", 1, 200}, Step{"10", 1, 400}, Step{"5", 1, 800},
                          Step{"2", 1, 1500}, Step{"1", 1, 2000}, Step{"0.5", 1, 3000},
                          Step{"1", 4, 6000}, Step{"1", 16, 6000}, Step{"0", 1, 6000}}) {
    const int n = step.n;
    const std::size_t from = ros.count();
    Process witness({"candump", "-L", "vcan0,5AA:7FF"});
    std::this_thread::sleep_for(300ms);
    const double bridge0 = cpu_seconds(mc.proc().pid());
    const double dump0 = cpu_seconds(witness.pid());
    const auto w0 = Clock::now();
    Process gen({"cangen", "vcan0", "-g", step.gap, "-c", std::to_string(step.burst), "-n",
                 std::to_string(n), "-I", "5AA", "-L", "8", "-D", "i", "-p", "10"});
    gen.wait_for_exit(120s);
    const double sending_s = std::chrono::duration<double>(Clock::now() - w0).count();
    // Let the queues drain: stop once nothing new has come for half a second.
    std::size_t got = 0;
    for (std::size_t last = ~std::size_t{0}; got != last;) {
      last = got;
      std::this_thread::sleep_for(500ms);
      got = ros.count(kLoadId, from);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double bridge_cpu = cpu_seconds(mc.proc().pid()) - bridge0 - idle_rate * wall;
    const double dump_cpu = cpu_seconds(witness.pid()) - dump0;
    const auto dumped = witness.lines(Process::Stream::Out).size();
    const double rate = n / sending_s;
    const long lost = static_cast<long>(n) - static_cast<long>(got);
    std::printf("    %-10s %-10d %8d %10.0f %8ld %16.1f %16.1f%s\n", step.gap, step.burst, n, rate,
                lost, 1e6 * bridge_cpu / std::max<std::size_t>(got, 1),
                1e6 * dump_cpu / std::max<std::size_t>(dumped, 1),
                dumped < static_cast<std::size_t>(n) ? " (candump itself missed some)" : "");
    if (lost == 0) {
      best_rate = std::max(best_rate, rate);
    }
  }
  std::printf("    highest rate with every frame on can_data: %.0f frames/s (%.0f%% of 7,400)\n",
              best_rate, 100.0 * best_rate / 7400.0);
  mc.interrupt();
}

void bench_safe_latency()
{
  mc_test::RosPeer ros(0);
  std::printf(
    "(c) last McCtrl -> first safe-command motor frame (expected 100 ms + up to one\n"
    "    50 ms tick)\n");
  mc_test::ConfigPrefix prefix(kConfig);
  mc_test::McProgram mc(prefix);
  if (!ros.wait_for_program()) {
    std::printf("    the program was not discovered\n");
    return;
  }
  mc_test::RawSocket sock;
  const uint32_t mcu_word = 0x0CF1051E | CAN_EFF_FLAG;
  auto is_mcu = [&](const can_frame & f, uint8_t rpm_low) {
    return f.can_id == mcu_word && f.data[0] == rpm_low;
  };
  std::vector<double> ms;
  for (int trial = 0; trial < 20; ++trial) {
    ros.start_stream(mc_test::command(0, 1, 1500, 0.0f, 120, false));  // rpm low byte 0xDC
    bool commanded = false;
    for (auto deadline = Clock::now() + 10s; !commanded && Clock::now() < deadline;) {
      const auto f = sock.receive_any(100ms);
      commanded = f && is_mcu(*f, 0xDC);
    }
    std::this_thread::sleep_for(200ms);
    const auto last = ros.stop_stream();
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      const auto f = sock.receive_any(100ms);
      if (f && is_mcu(*f, 0x00)) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - last).count());
        break;
      }
    }
  }
  mc.interrupt();
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("    no safe frame seen\n");
    return;
  }
  std::printf("    %zu trials: min %.1f  median %.1f  p90 %.1f  max %.1f ms\n", ms.size(),
              ms.front(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)],
              ms.back());
}

}  // namespace

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", mc_test::domain_id().c_str(), 1);
  rclcpp::init(argc, argv);
  std::printf("CAN bridge benchmark (%ld CPU(s) online)\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  bench_periods();
  bench_throughput();
  bench_safe_latency();
  rclcpp::shutdown();
  return 0;
}
