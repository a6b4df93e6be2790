// Figures behind the reporter's timing: how long one acknowledged QoS 1
// publication takes against a loopback mosquitto (each blocks the executor),
// and what decoding a frame and building the messages cost.
//   bench_report [publications]   (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fault_codes.hpp"
#include "korvane_testing/mosquitto.hpp"
#include "mqtt_client_wrapper.hpp"
#include "msg_handler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times three operations one call at a time on the steady clock and prints the spread of each in
// milliseconds. The publications go first and need a broker, so a failed connection ends the run
// before anything is measured. Decoding and JSON building then run 2000 times each within the
// process.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, since it sorts, and needs at least one value. With 50 values the median is v[25]
// and p90 is v[45].
void printFigures(const char * what, std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  std::printf("%-36s n=%zu min=%.3f median=%.3f p90=%.3f max=%.3f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], v[v.size() * 9 / 10], v.back());
}

}  // namespace

int main(int argc, char ** argv)
{
  // atoi gives 0 for text that is not a number; raising it to 1 keeps the sample list from being
  // empty.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  korvane_testing::Mosquitto broker;
  MQTTClientWrapper client(broker.address(), "bench_report", "", "");
  if (!client.connect()) {
    return 1;
  }
  GeneralMsg status{};
  status.timestamp = getCurrentTimestampMs();
  const std::string payload = pack_general_info_to_json(status);
  std::vector<double> publish;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    client.publish("bench/info", payload, 1, false);
    publish.push_back(ms(Clock::now() - t0));
  }
  printFigures("publish + acknowledgement (QoS 1)", publish);

  auto frame = std::make_shared<korvane_interfaces::msg::CanFrame>();
  frame->id = 0x216;
  frame->data = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<double> decode;
  for (int i = 0; i < 2000; ++i) {
    // Changes the fault bits on each round, so no two calls in a row decode the same frame; the
    // byte wraps after 256 rounds.
    frame->data[0] = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    Msg_Handler(frame);
    decode.push_back(ms(Clock::now() - t0));
  }
  printFigures("decode 0x216 (64 fault bits)", decode);

  std::vector<double> build;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    // Joining the two strings falls inside the timed span as well.
    const std::string s =
      pack_general_info_to_json(info_report) + generateFaultJson(1701, "V01", 1);
    build.push_back(ms(Clock::now() - t0));
  }
  printFigures("status JSON + one fault JSON", build);
  return 0;
}
