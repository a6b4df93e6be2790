// How long the reporter's QoS 1 publication holds its executor, beside the
// broker's own PUBLISH/PUBACK round trip over a plain socket in the same run,
// and what that leaves of the status cadence with faults active.
//   bench_mqtt_ack [publications]   (default 200)
// Prints figures; never fails on a number.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "mqtt_client_wrapper.hpp"
#include "msg_handler.hpp"
#include "reporter_fixture.hpp"

namespace kt = korvane_testing;
using namespace reporter_test;

namespace {

using Clock = std::chrono::steady_clock;

// The floating-point period keeps the fraction that a cast to whole milliseconds would drop: 250
// µs gives 0.25.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures
{
  // All in milliseconds. figures() fills these by position, so the order here must match its
  // return statement.
  double min, median, p90, max;
};

// Takes a copy because it sorts. Percentiles are plain indexes without interpolation: 200 samples
// give v[100] as median and v[180] as p90. The vector must not be empty; main's minimum of one
// publication ensures that.
Figures figures(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

void print(const char * what, const Figures & f, std::size_t n)
{
  std::printf("  %-34s n=%zu min %.3f  median %.3f  p90 %.3f  max %.3f ms\n", what, n, f.min,
              f.median, f.p90, f.max);
}

// Times n publications of one identical payload through each client in turn, so the ratio reflects
// the client and not the text. Nothing is printed as a figure unless both series were run.
void acknowledgement(kt::Mosquitto & broker, int n)
{
  GeneralMsg status{};
  status.timestamp = getCurrentTimestampMs();
  const std::string payload = pack_general_info_to_json(status);

  std::vector<double> raw;
  {
    // The inner scope destroys this client before the wrapper connects, so the two never share the
    // broker.
    kt::RawMqttClient client(broker.port(), "bench_raw");
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      if (!client.publish_qos1("bench/raw", payload)) {
        std::printf("  raw client: publication failed\n");
        return;
      }
      raw.push_back(ms(Clock::now() - t0));
    }
  }
  std::vector<double> wrapped;
  {
    MQTTClientWrapper client(broker.address(), "bench_wrapper", "", "");
    if (!client.connect()) {
      return;
    }
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      client.publish("bench/info", payload, 1, false);
      wrapped.push_back(ms(Clock::now() - t0));
    }
  }
  const Figures r = figures(raw);
  const Figures w = figures(wrapped);
  std::printf("QoS 1 publication of a %zu-byte status text, loopback mosquitto\n", payload.size());
  print("raw PUBLISH -> PUBACK (baseline)", r, raw.size());
  print("MQTTClientWrapper::publish", w, wrapped.size());
  std::printf("  ratio wrapper / raw: median %.1fx, p90 %.1fx\n", w.median / r.median,
              w.p90 / r.p90);
}

// Status and fault texts a second of the program with n faults active.
void cadence(kt::Mosquitto & broker)
{
  // The literal {vid} is intended to match: substitute_vid replaces only the first placeholder, so
  // a template "{vid}/fault/{vid}" becomes "V01/fault/{vid}".
  kt::MosquittoSub info(broker, "veh/V01/info");
  kt::MosquittoSub faults(broker, "V01/fault/{vid}");
  Prefix prefix(configFor(broker.host(), broker.port()));
  auto node = startNode(prefix);
  Bus bus;
  if (!node->wait_for_line("MqttReport node started.", 20s) || !bus.waitForReporter(20s)) {
    std::printf("reporter program: did not start\n%s\n", node->text().c_str());
    return;
  }
  constexpr double kWindowS = 5.0;
  std::printf(
    "reporter program, %.0f s per figure (status every 100 ms: 10/s; each fault "
    "every 500 ms: 2/s)\n",
    kWindowS);
  for (const int n : {0, 12, 76, 156}) {
    setActiveFaults(bus, n);
    // Let one fault round with the new set go by.
    const auto settle = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < settle) {
      std::this_thread::sleep_for(50ms);
    }
    // Both subscribers count from their start, so the rates come from differences over the window.
    // The elapsed time is measured because a sleep may overrun.
    const std::size_t i0 = info.count();
    const std::size_t f0 = faults.count();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowS));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double statusRate = static_cast<double>(info.count() - i0) / secs;
    const double faultRate = static_cast<double>(faults.count() - f0) / secs;
    // Worked example for 156 faults: 7.5 status texts/s is 75% of 10/s, and 234 fault texts/s is
    // 75% of 312/s. With no faults the percentage is set to 0 to avoid dividing by zero.
    std::printf(
      "  %3d faults: status %5.2f/s (%.0f%% of 10/s)  fault texts %6.1f/s (%.0f%% of "
      "%d/s)\n",
      n, statusRate, statusRate * 10.0, faultRate, n > 0 ? faultRate * 100.0 / (2.0 * n) : 0.0,
      2 * n);
  }

  // Bursts sent as a fault round of all 156 faults begins, each led by a
  // marker (the battery's power): how many markers the history kept.
  std::printf("markers kept ahead of bursts sent as a 156-fault round begins (history 2560)\n");
  // Goes up before each burst, so it runs from 1 to at most 30: no wrap in the byte, and no two
  // bursts share a power value. The 156 faults set by the last pass above stay active here.
  uint8_t marker = 0;
  for (const int burst : {400, 1000, 2400}) {
    int kept = 0;
    constexpr int kBursts = 10;
    for (int b = 0; b < kBursts; ++b) {
      ++marker;
      // Passing the current count skips texts already received, so only a newly arriving 1001 text
      // starts the burst.
      const auto start = faults.wait_for(
        [](const kt::MqttMessage & m) {
          return nlohmann::json::parse(m.payload).at("code").get<int>() == 1001;
        },
        5s, faults.count());
      if (!start) {
        break;
      }
      // Taken before the marker is sent, so a status text that arrives during the burst is still
      // searched.
      const std::size_t from = info.count();
      const auto t0 = Clock::now();
      // Sent first, so the whole burst queues behind it. Even the largest case, 2401 frames with
      // the marker, is below the history of 2560.
      bus.send(0x1821E5F1, {0, 0, 0, 0, marker, 0, 0, 0});
      for (int i = 0; i < burst; ++i) {
        bus.send(0x0CF11F05, {0, 0, static_cast<uint8_t>(i), 0x30, 0, 0, 0, 0});
      }
      const double sendMs = ms(Clock::now() - t0);
      // Halves are exact in binary, so the == below is reliable: marker 7 must come back as 3.5.
      const double power = marker * 0.5;
      kept += info.wait_for(
                [&](const kt::MqttMessage & m) {
                  return nlohmann::json::parse(m.payload).at("power").get<double>() == power;
                },
                3s, from)
                ? 1
                : 0;
      if (b == 0) {
        std::printf("  burst of %4d frames sent in %.1f ms (%.0f frames/s)\n", burst, sendMs,
                    burst / sendMs * 1000.0);
      }
    }
    std::printf("  burst of %4d: %d of %d markers kept\n", burst, kept, kBursts);
  }
  node->send_signal(SIGINT);
  node->wait_for_exit(30s);
}

}  // namespace

int main(int argc, char ** argv)
{
  // Text that is not a number becomes 0 in atoi and is raised to 1.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  ::setenv("ROS_DOMAIN_ID", std::to_string(kt::test_domain_id()).c_str(), 1);
  kt::Mosquitto broker;
  acknowledgement(broker, n);
  // Must follow the setenv above, since the domain id is read during initialisation. The
  // acknowledgement figures are taken before any ROS context exists.
  rclcpp::init(argc, argv);
  cadence(broker);
  rclcpp::shutdown();
  return 0;
}
