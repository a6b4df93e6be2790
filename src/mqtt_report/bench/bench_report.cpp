// What decoding a frame and building the messages cost on the executor (the
// publications themselves: bench_mqtt_ack).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fault_codes.hpp"
#include "msg_handler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and picks by index: 2000 samples give v[1000] as median and v[1800] as p90.
// An empty vector is not allowed.
void printFigures(const char * what, std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  std::printf("%-36s n=%zu min=%.3f median=%.3f p90=%.3f max=%.3f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], v[v.size() * 9 / 10], v.back());
}

}  // namespace

int main()
{
  auto frame = std::make_shared<korvane_interfaces::msg::CanFrame>();
  frame->id = 0x216;
  frame->data = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<double> decode;
  for (int i = 0; i < 2000; ++i) {
    // Varies the first fault byte from frame to frame, wrapping every 256 rounds, while the other
    // seven stay 0xFF. The frame object is reused, so its allocation is not timed.
    frame->data[0] = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    Msg_Handler(frame);
    decode.push_back(ms(Clock::now() - t0));
  }
  printFigures("decode 0x216 (64 fault bits)", decode);

  std::vector<double> build;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    // Uses the state the decode loop left in info_report. Code 1701 needs a catalogue entry, or
    // generateFaultJson throws. Freeing s falls outside the timed span.
    const std::string s =
      pack_general_info_to_json(info_report) + generateFaultJson(1701, "V01", 1);
    build.push_back(ms(Clock::now() - t0));
  }
  printFigures("status JSON + one fault JSON", build);
  return 0;
}
