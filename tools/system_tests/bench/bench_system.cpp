// System benchmark: figures for this machine, in one run, never a verdict.
//  - latency from an SBUS frame on the serial line to the first motor frame on
//    the bus that carries its throttle, against the design bound (radio 20 ms
//    tick + arbiter 20 ms tick + bridge 50 ms tick);
//  - CPU and peak RSS of each of the five programs with the vehicle standing,
//    then with cangen loading the bus at the 1 Mbit/s ceiling, beside a bare
//    Fast DDS participant as the floor.
// Needs vcan0: where this kernel has none, it runs itself again inside
// User-Mode Linux (tools/uml/uml-run).
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test/system.hpp"

using namespace system_tests;
using SysClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kLatencySamples = 200;
constexpr auto kSbusPeriod = 14ms;
constexpr auto kWindow = 10s;

struct Usage
{
  double cpu_percent = 0;
  double peak_rss_mib = 0;
};

double peak_rss_mib(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atof(line.c_str() + 6) / 1024.0;  // kB
    }
  }
  return 0;
}

// The process whose command line has an argument containing `needle`.
pid_t pid_with_arg(const std::string & needle)
{
  for (const auto & e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos &&
        static_cast<pid_t>(std::stoi(name)) != ::getpid()) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

// Busy and total jiffies of all CPUs.
std::pair<long long, long long> cpu_totals()
{
  std::ifstream f("/proc/stat");
  std::string cpu;
  long long v, busy = 0, total = 0;
  f >> cpu;
  for (int i = 0; i < 8 && f >> v; ++i) {
    total += v;
    if (i != 3 && i != 4) {  // idle, iowait
      busy += v;
    }
  }
  return {busy, total};
}

double machine_busy = 0;  // all CPUs, per cent, over the last window
int lost_changes = 0;     // throttle changes that did not reach the bus within 3 s

// CPU of each pid over one window, and its peak RSS at the end.
std::vector<Usage> measure(const std::vector<pid_t> & pids, std::chrono::seconds window)
{
  std::vector<long> start;
  for (pid_t p : pids) {
    start.push_back(cpu_ticks(p));
  }
  const auto c0 = cpu_totals();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(window);
  const auto c1 = cpu_totals();
  machine_busy = c1.second > c0.second ? 100.0 * static_cast<double>(c1.first - c0.first) /
                                           static_cast<double>(c1.second - c0.second)
                                       : -1;
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<Usage> r;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    Usage u;
    const long end = cpu_ticks(pids[i]);
    u.cpu_percent = start[i] < 0 || end < 0 ? -1 : 100.0 * (end - start[i]) / hz / secs;
    u.peak_rss_mib = peak_rss_mib(pids[i]);
    r.push_back(u);
  }
  return r;
}

double percentile(std::vector<double> v, double p)
{
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, p / 100.0 * v.size()));
  return v[i];
}

vehicle_sim::SbusChannels sticks(uint16_t throttle)
{
  vehicle_sim::SbusChannels ch;
  ch.fill(992);
  ch[6] = 1792;  // sweep off
  ch[7] = 1792;  // gear 1
  ch[2] = throttle;
  return ch;
}

// Writes SBUS frames every 14 ms like a receiver; after each switch of the
// throttle, waits for the first motor frame with the new speed and takes the
// time between the write and the frame's arrival at the socket.
std::vector<double> latency(System & sys)
{
  auto & bus = sys.bus();
  bus.enable_timestamps();
  // 1192 and 1392: 750 and 1500 rpm with a 3000 rpm ceiling.
  const uint16_t throttle[2] = {1192, 1392};
  const uint16_t rpm[2] = {750, 1500};
  int pos = 0;
  auto write = [&](int p) {
    const auto f = vehicle_sim::encode_sbus(sticks(throttle[p]), 0);
    sys.sbus().write_frame(f.data(), f.size());
  };
  // Settle on the first position.
  const auto settle_until = Steady::now() + 60s;
  bool settled = false;
  while (!settled && Steady::now() < settle_until) {
    write(pos);
    auto m = bus.receive(kSbusPeriod);
    settled = m && m->id == vehicle_sim::id::kMcuCmd && (m->data[0] | m->data[1] << 8) == rpm[pos];
    while (!settled && (m = bus.receive())) {
      settled = m->id == vehicle_sim::id::kMcuCmd && (m->data[0] | m->data[1] << 8) == rpm[pos];
    }
  }
  if (!settled) {
    std::fprintf(stderr, "bench_system: the radio never drove the bus\n%s\n", sys.report().c_str());
    return {};
  }
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> extra(0, 60);
  std::vector<double> ms;
  auto next_write = Steady::now();
  // A slow machine gets a time budget instead of the full count.
  const auto budget = Steady::now() + 90s;
  while (static_cast<int>(ms.size()) < kLatencySamples && Steady::now() < budget) {
    pos ^= 1;
    bool first = true;
    SysClock::time_point written{};
    const auto give_up = Steady::now() + 3s;
    bool seen = false;
    while (!seen && Steady::now() < give_up) {
      if (Steady::now() >= next_write) {
        write(pos);
        if (first) {
          written = SysClock::now();
          first = false;
        }
        next_write += kSbusPeriod;
      }
      const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_write - Steady::now());
      auto m = bus.receive(std::max(left, 0ms));
      for (; m && !seen; m = bus.receive()) {
        if (m->id == vehicle_sim::id::kMcuCmd && (m->data[0] | m->data[1] << 8) == rpm[pos]) {
          seen = true;
          ms.push_back(
            std::chrono::duration<double, std::milli>(bus.last_timestamp() - written).count());
        }
      }
    }
    if (!seen) {
      ++lost_changes;  // counted, and on with the next one
      continue;
    }
    // Hold the new position for a while, so that switches fall on every phase of the timers.
    const auto hold = Steady::now() + std::chrono::milliseconds(extra(rng));
    while (Steady::now() < hold) {
      if (Steady::now() >= next_write) {
        write(pos);
        next_write += kSbusPeriod;
      }
      std::this_thread::sleep_for(1ms);
      while (bus.receive()) {
      }
    }
  }
  return ms;
}

// Frames per second on the bus over one second.
double bus_rate()
{
  vehicle_sim::CanSocket bus("vcan0");
  while (bus.receive()) {
  }
  long n = 0;
  const auto end = Steady::now() + 1s;
  while (Steady::now() < end) {
    if (bus.receive(10ms)) {
      ++n;
      while (bus.receive()) {
        ++n;
      }
    }
  }
  return static_cast<double>(n);
}

int run_inside()
{
  SystemOptions o;
  o.own_sbus = true;
  o.period_scale = 1;  // the vehicle's own frame rates
  o.watch = {{vehicle_sim::id::kMcuCmd, true}};
  System sys(o);
  sys.start_all();
  // The floor: one bare participant, started alongside.
  kt::Process floor({find_program("system_tests", "dds_floor_participant")},
                    {{"ROS_DOMAIN_ID", std::to_string(kt::test_domain_id())}});

  std::printf(
    "System benchmark: five programs, simulated vehicle, loopback broker; %ld CPU(s), "
    "%.1f us per system call\n",
    ::sysconf(_SC_NPROCESSORS_ONLN), syscall_cost_us());
  const auto lat = latency(sys);
  if (!lat.empty()) {
    std::printf(
      "SBUS frame -> first motor frame carrying it (n=%zu): median %.1f ms, p99 %.1f ms, max %.1f "
      "ms\n"
      "  design bound: radio tick 20 + arbiter tick 20 + bridge tick 50 = 90 ms "
      "(plus DDS hops and the serial read)\n",
      lat.size(), percentile(lat, 50), percentile(lat, 99),
      *std::max_element(lat.begin(), lat.end()));
  }
  if (lost_changes > 0) {
    std::printf("  %d throttle change(s) did not reach the bus within 3 s\n", lost_changes);
  }

  std::vector<pid_t> pids;
  std::vector<std::string> names;
  const char * node[] = {"can_driver_node", "control_arbitrator", "sbus_node",
                         "can_data_subscriber", "pub_gps_node"};
  for (std::size_t i = 0; i < kAllPrograms.size(); ++i) {
    pids.push_back(sys.program(kAllPrograms[i]).pid());
    names.push_back(std::string(package_of(kAllPrograms[i])) + " (" + node[i] + ")");
  }
  pids.push_back(sys.sim_process().pid());
  names.push_back("vehicle_sim (simulated controllers)");
  if (auto * rtk = sys.rtk_process()) {
    pids.push_back(rtk->pid());
    names.push_back("rtk_sim (RTK driver stand-in)");
  }
  if (const pid_t b = pid_with_arg(sys.broker().dir()); b > 0) {
    pids.push_back(b);
    names.push_back("mosquitto");
  }
  pids.push_back(::getpid());
  names.push_back("this benchmark (SBUS writer, bus reader)");
  const std::size_t first_floor = pids.size();
  pids.push_back(floor.pid());
  names.push_back("bare Fast DDS participant");

  // Standing: centred sticks keep the radio fresh; the controllers send their
  // usual status frames.
  std::atomic<bool> quit{false};
  std::thread tx([&] {
    const auto f = vehicle_sim::encode_sbus(sticks(992), 0);
    auto next = Steady::now();
    while (!quit) {
      sys.sbus().write_frame(f.data(), f.size());
      next += kSbusPeriod;
      std::this_thread::sleep_until(next);
    }
  });
  const double idle_rate = bus_rate();
  const auto idle = measure(pids, kWindow);
  const double idle_busy = machine_busy;

  // Loaded: a frame no program decodes, as fast as cangen can (0.125 ms gap:
  // 8,000 frames/s, about what a 1 Mbit/s bus carries with 8-byte frames).
  kt::Process cangen(
    {"cangen", "vcan0", "-g", "0.125", "-I", "555", "-L", "8", "-D", "i", "-p", "1"});
  std::this_thread::sleep_for(1s);
  const double load_rate = bus_rate();
  const auto loaded = measure(pids, kWindow);
  const double loaded_busy = machine_busy;
  cangen.send_signal(SIGINT);
  cangen.wait_for_exit(5s);
  quit = true;
  tx.join();

  std::printf("\n%-42s %24s %24s\n", "", "standing", "cangen asked 8000/s");
  std::printf("%-42s %24s %24s\n", "bus carried",
              (std::to_string(static_cast<int>(idle_rate)) + " frames/s").c_str(),
              (std::to_string(static_cast<int>(load_rate)) + " frames/s").c_str());
  std::printf("%-42s %11s %12s %11s %12s\n", "process", "CPU %", "peak RSS MiB", "CPU %",
              "peak RSS MiB");
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i == kAllPrograms.size()) {
      std::printf("%-42s\n", "-- around them");
    }
    if (i == first_floor) {
      std::printf("%-42s\n", "-- floor");
    }
    std::printf("%-42s %11.1f %12.1f %11.1f %12.1f\n", names[i].c_str(), idle[i].cpu_percent,
                idle[i].peak_rss_mib, loaded[i].cpu_percent, loaded[i].peak_rss_mib);
  }
  std::printf("%-42s %11.1f %12s %11.1f\n", "whole machine, busy", idle_busy, "", loaded_busy);
  std::printf("(CPU %% of one core over %lld s; peak RSS is VmHWM, the high-water mark so far)\n",
              static_cast<long long>(kWindow.count()));
  floor.send_signal(SIGINT);
  floor.wait_for_exit(5s);
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  (void)argc;
  if (::if_nametoindex("vcan0") == 0 && std::getenv("KORVANE_BENCH_INSIDE") == nullptr) {
    // No SocketCAN bus here: the same program inside User-Mode Linux.
    ::setenv("KORVANE_BENCH_INSIDE", "1", 1);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) {
      std::perror("bench_system: /proc/self/exe");
      return 0;
    }
    ::execl(UML_RUN, UML_RUN, "-t", "280", "-m", "1G", "--", self, static_cast<char *>(nullptr));
    std::perror("bench_system: " UML_RUN);
    return 0;
  }
  (void)argv;
  try {
    return run_inside();
  } catch (const std::exception & e) {
    std::fprintf(stderr, "bench_system: %s\n", e.what());
    return 0;  // a benchmark reports; it does not fail the run
  }
}
