// SBUS byte streams shared by the decoder and serial-port tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "radio_ctrl/uart_handler.hpp"

namespace sbus_test {

using Bytes = std::vector<uint8_t>;

// Packs bit by bit (deliberately not the decoder's method): channel k takes
// bits 11k..11k+10 of bytes 1..22, least significant bit first.
inline sbus::Frame pack(const sbus::Channels & ch, uint8_t flags = 0x00, uint8_t footer = 0x00)
{
  sbus::Frame f{};
  f[0] = 0x0F;
  for (int k = 0; k < 16; ++k) {
    for (int b = 0; b < 11; ++b) {
      if (ch[k] >> b & 1) {
        const int bit = 11 * k + b;
        f[1 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  f[23] = flags;
  f[24] = footer;
  return f;
}

inline sbus::Channels all(uint16_t v)
{
  sbus::Channels c;
  c.fill(v);
  return c;
}

// Sticks centred: 992 on all channels.
inline const sbus::Frame kCentred = {0x0F, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07, 0x3E, 0xF0,
                                     0x81, 0x0F, 0x7C, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07,
                                     0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0x00, 0x00};
// Channels 2 and 7 at 1792, channel 6 at 192, the others at 992.
inline const sbus::Frame kDriving = {0x0F, 0xE0, 0x03, 0x1F, 0xC0, 0xC1, 0x07, 0x3E, 0xF0,
                                     0x01, 0x03, 0xE0, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07,
                                     0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0x00, 0x00};

inline sbus::Channels driving_channels()
{
  sbus::Channels c = all(992);
  c[2] = 1792;
  c[7] = 1792;
  c[6] = 192;
  return c;
}

inline sbus::Frame with_flags(sbus::Frame f, uint8_t flags)
{
  f[23] = flags;
  return f;
}

inline Bytes bytes(const sbus::Frame & f) { return Bytes(f.begin(), f.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes r;
  for (const auto & p : parts) {
    r.insert(r.end(), p.begin(), p.end());
  }
  return r;
}

}  // namespace sbus_test
