// Stutter benchmark: the radio drives through the whole stack (1500 rpm,
// sweeping on) while cangen floods the bus at increasing rates. Figures for
// this machine, in one run, never a verdict:
//  - per flood step: frames the bus carried, safe motor frames while driving
//    and sweep toggles (0x211 frames) per minute, the 50 ms period spread of the
//    motor and steering frames beside a bare 50 ms loop at the bridge's priority;
//  - the highest flood rate with no safe motor frame over 60 s;
//  - the bridge's CPU per received frame beside candump's, as a ratio.
// Needs vcan0: where this kernel has none, it runs itself again inside
// User-Mode Linux (tools/uml/uml-run).
#include <net/if.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test/system.hpp"

using namespace system_tests;
using Steady = std::chrono::steady_clock;

namespace {

constexpr uint16_t kThrottle = 1392;  // 1500 rpm with a 3000 rpm ceiling
constexpr uint16_t kRpm = 1500;
constexpr int kBridgeFifo = 30;  // what the bridge asks for its executor

struct Spread
{
  std::size_t n = 0;
  double median = 0, p99 = 0, p99_dev = 0, max_dev = 0;
};

Spread spread(std::vector<double> v, double nominal)
{
  Spread s;
  s.n = v.size();
  if (v.empty()) {
    return s;
  }
  std::vector<double> dev;
  for (double x : v) {
    dev.push_back(std::fabs(x - nominal));
  }
  std::sort(v.begin(), v.end());
  std::sort(dev.begin(), dev.end());
  const auto at = [](const std::vector<double> & w, double p) {
    return w[std::min(w.size() - 1, static_cast<std::size_t>(p * static_cast<double>(w.size())))];
  };
  s.median = at(v, 0.5);
  s.p99 = at(v, 0.99);
  s.p99_dev = at(dev, 0.99);
  s.max_dev = dev.back();
  return s;
}

double cpu_seconds(pid_t pid)
{
  return static_cast<double>(cpu_ticks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long long bus_packets()
{
  std::ifstream f("/sys/class/net/vcan0/statistics/tx_packets");
  long long n = 0;
  f >> n;
  return n;
}

vehicle_sim::SbusChannels sticks()
{
  vehicle_sim::SbusChannels ch;
  ch.fill(992);
  ch[2] = kThrottle;
  ch[6] = 192;   // sweeping on
  ch[7] = 1792;  // gear 1
  return ch;
}

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b)
{
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A thread that does nothing but sleep to the next 50 ms, at the priority the
// bridge's executor asks for: what the scheduler gives a timer without any of
// the stack's work.
class BareLoop
{
public:
  BareLoop()
  {
    thread_ = std::thread([this] { run(); });
    sched_param p{};
    p.sched_priority = kBridgeFifo;
    fifo_ = ::pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &p) == 0;
  }
  ~BareLoop()
  {
    stop_ = true;
    thread_.join();
  }
  bool fifo() const { return fifo_; }
  std::vector<double> take()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> r;
    r.swap(gaps_);
    return r;
  }

private:
  void run()
  {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    timespec last = next;
    while (!stop_) {
      next.tv_nsec += 50'000'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const double gap = static_cast<double>(now.tv_sec - last.tv_sec) * 1e3 +
                         static_cast<double>(now.tv_nsec - last.tv_nsec) / 1e6;
      last = now;
      std::lock_guard<std::mutex> lock(mutex_);
      gaps_.push_back(gap);
    }
  }

  std::atomic<bool> stop_{false};
  bool fifo_ = false;
  std::mutex mutex_;
  std::vector<double> gaps_;
  std::thread thread_;
};

struct Step
{
  std::string gap;  // cangen -g, empty: no flood
  int seconds;
};

struct Result
{
  double bus_rate = 0;  // frames/s, all senders
  int safe = 0, toggles = 0, mcu = 0;
  double seconds = 0;
  Spread mcu_spread, eps_spread, bare_spread;
  double bridge_cpu = 0;  // seconds over the step
};

class Bench
{
public:
  Bench()
  {
    SystemOptions o;
    o.own_sbus = true;
    o.period_scale = 1;
    o.watch = {{vehicle_sim::id::kMcuCmd, true},
               {vehicle_sim::id::kEpsCmd, false},
               {vehicle_sim::id::kVcuMotor1, false}};
    sys_ = std::make_unique<System>(o);
    sys_->start_all();
    sys_->bus().enable_timestamps();
    tx_ = std::thread([this] {
      const auto f = vehicle_sim::encode_sbus(sticks(), 0);
      auto next = Steady::now();
      while (!quit_) {
        sys_->sbus().write_frame(f.data(), f.size());
        next += 14ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Bench()
  {
    quit_ = true;
    tx_.join();
  }

  System & sys() { return *sys_; }

  bool settle(std::chrono::milliseconds timeout = 90s)
  {
    return sys_->wait_steady(vehicle_sim::id::kMcuCmd, mcu_payload(kRpm, 1, false), 3s, timeout);
  }

  Result run(const Step & step)
  {
    std::unique_ptr<kt::Process> gen;
    if (!step.gap.empty()) {
      gen = std::make_unique<kt::Process>(std::vector<std::string>{
        "cangen", "vcan0", "-g", step.gap, "-I", "555", "-L", "8", "-D", "i", "-p", "1"});
      std::this_thread::sleep_for(1s);
    }
    Result r;
    sys_->drain();
    (void)bare_.take();
    const pid_t bridge = sys_->program(Program::Bridge).pid();
    const double cpu0 = cpu_seconds(bridge);
    const long long p0 = bus_packets();
    const auto t0 = Steady::now();
    const auto end = t0 + std::chrono::seconds(step.seconds);
    std::vector<double> mcu_gaps, eps_gaps;
    std::chrono::system_clock::time_point last_mcu{}, last_eps{};
    while (Steady::now() < end) {
      auto m = sys_->bus().receive(200ms);
      for (; m; m = sys_->bus().receive()) {
        const auto ts = sys_->bus().last_timestamp();
        if (m->id == vehicle_sim::id::kMcuCmd) {
          ++r.mcu;
          if (bytes(*m) == kSafeMcu) {
            ++r.safe;
          }
          if (last_mcu.time_since_epoch().count() != 0) {
            mcu_gaps.push_back(ms_between(last_mcu, ts));
          }
          last_mcu = ts;
        } else if (m->id == vehicle_sim::id::kEpsCmd) {
          if (last_eps.time_since_epoch().count() != 0) {
            eps_gaps.push_back(ms_between(last_eps, ts));
          }
          last_eps = ts;
        } else if (m->id == vehicle_sim::id::kVcuMotor1) {
          ++r.toggles;
        }
      }
    }
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    r.bus_rate = static_cast<double>(bus_packets() - p0) / r.seconds;
    r.bridge_cpu = cpu_seconds(bridge) - cpu0;
    r.mcu_spread = spread(mcu_gaps, 50);
    r.eps_spread = spread(eps_gaps, 50);
    r.bare_spread = spread(bare_.take(), 50);
    if (gen) {
      gen->send_signal(SIGINT);
      gen->wait_for_exit(5s);
    }
    // A sweep that was switched off comes back on: let it, outside the count
    // (bounded, so that a stack that never recovers still gets its figures).
    if (r.toggles > 0 || r.safe > 0) {
      settle(20s);
    }
    return r;
  }

  bool bare_fifo() const { return bare_.fifo(); }

private:
  std::unique_ptr<System> sys_;
  std::atomic<bool> quit_{false};
  std::thread tx_;
  BareLoop bare_;
};

void print_header()
{
  std::printf("  %-9s %5s %9s %6s %6s %8s | %-30s | %-30s | %-30s\n", "cangen -g", "s", "bus fr/s",
              "safe", "sweep", "per min", "0x0CF1051E 50 ms: p99 |dev| max",
              "0x469 50 ms: p99 |dev| max", "bare 50 ms loop: p99 |dev| max");
}

std::string spread_text(const Spread & s)
{
  char b[64];
  std::snprintf(b, sizeof b, "n=%4zu %6.2f %6.2f %6.2f ms", s.n, s.p99, s.p99_dev, s.max_dev);
  return b;
}

void print_row(const Step & st, const Result & r)
{
  const double per_min = 60.0 / std::max(r.seconds, 1e-9);
  char counts[32];
  std::snprintf(counts, sizeof counts, "%.0f/%.0f", r.safe * per_min, r.toggles * per_min);
  std::printf("  %-9s %5.0f %9.0f %6d %6d %8s | %-30s | %-30s | %-30s\n",
              st.gap.empty() ? "idle" : st.gap.c_str(), r.seconds, r.bus_rate, r.safe, r.toggles,
              counts, spread_text(r.mcu_spread).c_str(), spread_text(r.eps_spread).c_str(),
              spread_text(r.bare_spread).c_str());
  std::fflush(stdout);
}

int run_inside()
{
  std::printf(
    "Stutter benchmark: five programs, simulated vehicle, loopback broker; radio at %u rpm, "
    "sweeping on; %ld CPU(s), %.1f us per system call\n",
    kRpm, ::sysconf(_SC_NPROCESSORS_ONLN), syscall_cost_us());
  Bench bench;
  if (!bench.settle()) {
    std::printf("the radio never drove the bus\n%s\n", bench.sys().report().c_str());
    return 0;
  }
  std::printf("bare loop at %s\n", bench.bare_fifo() ? "SCHED_FIFO 30 (as the bridge asks)"
                                                     : "normal priority (SCHED_FIFO refused)");
  std::printf(
    "(safe: motor frames with the safe command while the radio drives; sweep: 0x211 "
    "frames, each one a sweep switch; per min: safe/sweep)\n");
  print_header();
  const std::vector<Step> steps = {{"", 15},    {"5", 15},     {"2", 60}, {"1", 15},
                                   {"0.5", 15}, {"0.125", 30}, {"0", 15}};
  std::string best;
  double best_rate = 0;
  Result idle;
  for (const auto & st : steps) {
    const Result r = bench.run(st);
    print_row(st, r);
    if (st.gap.empty()) {
      idle = r;
    }
    if (r.safe == 0 && r.mcu > 0 && r.bus_rate >= best_rate) {
      best = st.gap;
      best_rate = r.bus_rate;
    }
  }
  // The highest stutter-free step is held for a full minute.
  if (!best.empty() && best != "2") {
    const Step confirm{best, 60};
    const Result r = bench.run(confirm);
    print_row(confirm, r);
    if (r.safe != 0) {
      std::printf("  (-g %s stuttered over 60 s)\n", best.c_str());
    }
  }
  std::printf("highest flood rate without a safe motor frame: %s (%.0f frames/s on the bus)\n",
              best.empty() ? "none" : ("-g " + (best.empty() ? std::string("idle") : best)).c_str(),
              best_rate);

  // CPU per received frame, on a rate that every reader keeps up with.
  {
    kt::Process dump({"candump", "vcan0"});
    std::this_thread::sleep_for(1s);
    const double d0 = cpu_seconds(dump.pid());
    const Step st{"5", 15};
    const Result r = bench.run(st);
    const double dump_cpu = cpu_seconds(dump.pid()) - d0;
    const double frames = r.bus_rate * r.seconds;
    const double idle_rate = idle.seconds > 0 ? idle.bridge_cpu / idle.seconds : 0;
    const double bridge_us = 1e6 * r.bridge_cpu / frames;
    const double bridge_net_us = 1e6 * (r.bridge_cpu - idle_rate * r.seconds) / frames;
    const double dump_us = 1e6 * dump_cpu / frames;
    std::printf(
      "CPU per received frame at -g 5 (%.0f frames/s): bridge %.0f us (%.0f without its idle "
      "timers), candump %.0f us: ratio %.1f (%.1f)\n",
      r.bus_rate, bridge_us, bridge_net_us, dump_us, dump_us > 0 ? bridge_us / dump_us : 0,
      dump_us > 0 ? bridge_net_us / dump_us : 0);
    dump.send_signal(SIGINT);
    dump.wait_for_exit(5s);
  }
  return 0;
}

}  // namespace

int main()
{
  if (::if_nametoindex("vcan0") == 0 && std::getenv("KORVANE_BENCH_INSIDE") == nullptr) {
    ::setenv("KORVANE_BENCH_INSIDE", "1", 1);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) {
      std::perror("bench_stutter: /proc/self/exe");
      return 0;
    }
    ::execl(UML_RUN, UML_RUN, "-t", "420", "-m", "1G", "--", self, static_cast<char *>(nullptr));
    std::perror("bench_stutter: " UML_RUN);
    return 0;
  }
  try {
    return run_inside();
  } catch (const std::exception & e) {
    std::fprintf(stderr, "bench_stutter: %s\n", e.what());
    return 0;
  }
}
