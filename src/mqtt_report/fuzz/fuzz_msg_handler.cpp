// libFuzzer entry for Msg_Handler: one frame per input, of any identifier and
// 0 to 64 data bytes. Decoder state carries over between inputs, as it does
// on the vehicle. After each frame the active set must still only hold
// catalogued codes (the fault timer's generateFaultJson throws for others)
// and the status message must build.
//
// Input: byte 0 picks the identifier (below 224: one of the seven decoded
// identifiers, most inputs; otherwise bytes 1-4 give any 32-bit value), the
// rest is the frame's data, cut to 64 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fault_codes.hpp"
#include "msg_handler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  static const uint32_t kIds[] = {0x1821E5F1, 0x1825E5F1, 0x0CF11E05, 0x0CF11F05,
                                  0x401,      0x216,      0x217};
  if (size == 0) {
    return 0;
  }
  auto frame = std::make_shared<korvane_interfaces::msg::CanFrame>();
  std::size_t pos = 1;
  if (data[0] < 224) {
    frame->id = kIds[data[0] % 7];
  } else {
    uint32_t id = 0;
    for (; pos < 5 && pos < size; ++pos) {
      id = id << 8 | data[pos];
    }
    frame->id = id;
  }
  const std::size_t n = size - pos > 64 ? 64 : size - pos;
  // Exactly n bytes, so that a read past the end hits the allocation's edge.
  frame->data.assign(data + pos, data + pos + n);
  frame->data.shrink_to_fit();
  frame->dlc = static_cast<uint8_t>(n);

  Msg_Handler(frame);

  for (const int code : vehicle_error_code.getAllErrorCodes()) {
    if (faultMap.count(code) == 0) {
      std::abort();
    }
  }
  pack_general_info_to_json(info_report);
  return 0;
}
