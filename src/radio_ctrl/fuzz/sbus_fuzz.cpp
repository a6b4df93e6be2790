// libFuzzer target for the SBUS frame synchroniser and decoder.
//
// The input is cut into reads of 1 to 512 bytes, fed to the synchroniser as
// the reader thread does, and checked against a plain transcription of the
// frame search that erases as it goes. Any difference, a frame handed out
// that is not inside the buffer or not framed by 0x0F/0x00, a channel beyond
// 11 bits, or a buffer beyond 24 + 512 bytes aborts the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "radio_ctrl/uart_handler.hpp"

namespace {

bool reference_sync(std::vector<uint8_t> & buf, std::vector<sbus::Frame> & frames)
{
  while (buf.size() > 24) {
    const auto it = std::find(buf.begin(), buf.end(), uint8_t{0x0F});
    if (it == buf.end()) {
      buf.clear();
      return false;
    }
    if (buf.end() - it <= 24) {
      buf.erase(buf.begin(), it);
      return true;
    }
    if (it[24] == 0x00) {
      sbus::Frame f;
      std::copy(it, it + 25, f.begin());
      frames.push_back(f);
      buf.erase(buf.begin(), it + 25);
    } else {
      buf.erase(buf.begin(), it + 1);
    }
  }
  return true;
}

void check(bool ok)
{
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  FuzzedDataProvider in(data, size);
  std::vector<uint8_t> buffer, reference;
  while (in.remaining_bytes() > 0) {
    const auto n = in.ConsumeIntegralInRange<std::size_t>(1, sbus::kMaxRead);
    const std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(n);
    if (chunk.empty()) {
      break;
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    reference.insert(reference.end(), chunk.begin(), chunk.end());
    check(buffer.size() <= sbus::kFrameSize - 1 + sbus::kMaxRead);
    // Exact capacity, so AddressSanitizer flags any read past the end.
    buffer.shrink_to_fit();

    std::vector<sbus::Frame> got, want;
    const uint8_t * const begin = buffer.data();
    const uint8_t * const end = buffer.data() + buffer.size();
    const bool found = sbus::sync_frames(buffer, [&](const uint8_t * f) {
      check(f >= begin && f + sbus::kFrameSize <= end);
      check(f[0] == 0x0F && f[24] == 0x00);
      sbus::Frame frame;
      std::copy(f, f + sbus::kFrameSize, frame.begin());
      sbus::Channels ch;
      const int status = sbus::decode_frame(frame, ch);
      check(status == -1 || status == 0 || status == 1);
      check(std::all_of(ch.begin(), ch.end(), [](uint16_t v) { return v <= 2047; }));
      got.push_back(frame);
    });
    const bool ref_found = reference_sync(reference, want);
    check(found == ref_found);
    check(got == want);
    check(buffer == reference);
    check(buffer.size() <= sbus::kFrameSize - 1);
  }
  return 0;
}
