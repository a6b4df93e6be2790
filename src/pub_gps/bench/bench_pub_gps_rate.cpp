// Publication rate of the position reporter against a loopback broker, beside
// the ideal cycle run in this process: a QoS 1 PUBLISH/PUBACK over a plain
// socket, then the same 200 ms pause. Prints figures; never fails on a number.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "korvane_testing/process.hpp"

namespace kt = korvane_testing;
using namespace std::chrono_literals;

namespace {

// Counts periods, not publications: 25 periods need 26 messages, hence the `<=` in the baseline
// loop and the `+ 1` in the reporter's wait.
constexpr int kCycles = 25;

struct Figures
{
  double mean, min, max;
};

// Needs at least one period, since the minimum and maximum of an empty vector cannot be
// dereferenced. main() checks for empty results before calling it.
Figures figures(const std::vector<double> & periods)
{
  double sum = 0;
  for (double p : periods) {
    sum += p;
  }
  return {sum / static_cast<double>(periods.size()),
          *std::min_element(periods.begin(), periods.end()),
          *std::max_element(periods.begin(), periods.end())};
}

// Periods in ms of the bare cycle: one acknowledged publication, 200 ms pause.
std::vector<double> baseline(const kt::Mosquitto & broker)
{
  std::vector<double> periods;
  kt::RawMqttClient client(broker.port(), "bench_baseline");
  const std::string payload(88, 'x');
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i <= kCycles; ++i) {
    client.publish_qos1("bench/baseline", payload);
    // The pause comes on top of the acknowledged publication, so a period is 200 ms plus the round
    // trip.
    usleep(200000);
    const auto now = std::chrono::steady_clock::now();
    // The first interval runs from before the loop and is left out as warm-up.
    if (i > 0) {
      periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    }
    last = now;
  }
  return periods;
}

// Periods in ms between the reporter's payload timestamps.
std::vector<double> reporter(kt::Mosquitto & broker)
{
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/pub_gps_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return {};
  }
  const std::string dir = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(dir + "/config.json")
    << "{\"mqtt\": {\"external_net_address\": \"127.0.0.1\", \"external_net_port\": "
    << broker.port() << ", \"pub_gps_topic\": \"bench/gps\"}}\n";
  std::vector<double> periods;
  {
    // Subscribed before the program starts, so its first publication is not missed. The enclosing
    // block ends both before the directory is removed.
    kt::MosquittoSub sub(broker, "bench/gps");
    kt::Process p({PUB_GPS_PROGRAM}, {{"ROS_DOMAIN_ID", std::to_string(kt::test_domain_id())}},
                  dir);
    if (sub.wait_for_messages(kCycles + 1, 60s)) {
      static const std::regex ts(R"("timestamp":([0-9]+))");
      std::vector<long long> stamps;
      for (const auto & m : sub.messages()) {
        std::smatch s;
        if (std::regex_search(m.payload, s, ts)) {
          stamps.push_back(std::stoll(s[1]));
        }
      }
      // More messages than needed may have arrived, so at most kCycles differences are kept. These
      // have whole-millisecond resolution, unlike the baseline's.
      for (std::size_t i = 1; i < stamps.size() && i <= kCycles; ++i) {
        periods.push_back(static_cast<double>(stamps[i] - stamps[i - 1]));
      }
    }
    p.send_signal(SIGINT);
    p.wait_for_exit(40s);
  }
  std::error_code ec;
  // With an error code, a failed removal does not throw and the figures are still returned.
  std::filesystem::remove_all(dir, ec);
  return periods;
}

}  // namespace

int main()
{
  kt::Mosquitto broker;
  const auto base = baseline(broker);
  const auto prog = reporter(broker);
  if (base.empty() || prog.empty()) {
    std::printf("pub_gps publication rate: no figures (broker or program did not run)\n");
    return 0;
  }
  const Figures b = figures(base);
  const Figures r = figures(prog);
  std::printf("pub_gps publication period over %d cycles, loopback broker\n", kCycles);
  std::printf("  bare cycle         mean %7.1f ms  min %7.1f  max %7.1f  (%.2f/s)\n", b.mean, b.min,
              b.max, 1000.0 / b.mean);
  std::printf("  pub_gps            mean %7.1f ms  min %7.1f  max %7.1f  (%.2f/s)\n", r.mean, r.min,
              r.max, 1000.0 / r.mean);
  // 1.000 means no overhead beyond the bare cycle; means of 210 ms and 200 ms would print 1.050.
  std::printf("  ratio pub_gps / bare cycle: %.3f\n", r.mean / b.mean);
  return 0;
}
