/*
 * Converts between simulator values and the raw bytes of SBUS and CAN frames. The decoders return
 * nullopt when id, format or length differ, which lets VehicleModel::on_frame try them in turn.
 * The encoders fill 8-byte status frames from the model's values and a FaultSet, where a listed
 * code counts as active. No state is kept between calls.
 */
#include "vehicle_sim/frames.hpp"

#include <algorithm>
#include <cmath>

namespace vehicle_sim {

bool operator==(const CanMsg & a, const CanMsg & b)
{
  // The whole data array is compared, bytes past dlc included, so short messages must agree in
  // their unused bytes too.
  return a.id == b.id && a.extended == b.extended && a.dlc == b.dlc && a.data == b.data;
}

std::array<uint8_t, kSbusFrameSize> encode_sbus(const SbusChannels & ch, uint8_t flags)
{
  std::array<uint8_t, kSbusFrameSize> f{};
  f[0] = 0x0F;
  unsigned bit = 0;
  // Channels are packed back to back, 11 bits each, lowest bit first, from byte 1 on. Channel 1
  // starts at bit 11, which is bit 3 of byte 2. Only the low 11 bits go out, so 2048 would be sent
  // as 0.
  for (uint16_t v : ch) {
    v &= 0x7FF;
    for (int b = 0; b < 11; ++b, ++bit) {
      if (v & (1u << b)) {
        f[1 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  f[23] = flags;
  f[24] = 0x00;
  return f;
}

namespace {

CanMsg frame(uint32_t id, bool extended)
{
  CanMsg m;
  m.id = id;
  m.extended = extended;
  m.dlc = 8;
  return m;
}

bool is_command(const CanMsg & m, uint32_t id, bool extended)
{
  // The same number as a standard and as an extended id means two different messages. Requiring
  // dlc 8 lets the decoders read all eight bytes.
  return m.id == id && m.extended == extended && m.dlc == 8;
}

// Indexed by code - 1201, so the order is fixed: 1203 gives 0x12.
constexpr std::array<uint8_t, 18> kEpsErrorBytes = {0x10, 0x14, 0x12, 0x21, 0x22, 0x23,
                                                    0x24, 0x25, 0x32, 0x33, 0x35, 0x37,
                                                    0x43, 0x46, 0x51, 0x55, 0x61, 0x62};

bool active(const FaultSet & f, int code) { return f.count(code) != 0; }

// Bit b of byte k stands for code first + 8k + b, for codes first..last.
void put_bits(CanMsg & m, const FaultSet & f, int first, int last)
{
  // The range may span 64 codes at most, the bits of eight bytes. With first 1701, code 1710 gives
  // n = 9, bit 1 of byte 1.
  for (int code = first; code <= last; ++code) {
    if (active(f, code)) {
      const int n = code - first;
      m.data[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    }
  }
}

}  // namespace

std::optional<McuCommand> decode_mcu_command(const CanMsg & m)
{
  if (!is_command(m, id::kMcuCmd, true)) {
    return std::nullopt;
  }
  McuCommand c;
  c.rpm = static_cast<uint16_t>(m.data[0] | m.data[1] << 8);
  c.enabled = m.data[2] == 1;
  // Gear and brake share byte 3: 0x05 is gear 1 with the brake on.
  c.gear = m.data[3] & 0x03;
  c.brake = (m.data[3] & 0x04) != 0;
  return c;
}

std::optional<EpsCommand> decode_eps_command(const CanMsg & m)
{
  if (!is_command(m, id::kEpsCmd, false)) {
    return std::nullopt;
  }
  EpsCommand c;
  // High byte first, unlike the motor command: 0x04 0x00 is 1024.
  c.angle_raw = static_cast<int16_t>(static_cast<uint16_t>(m.data[3] << 8 | m.data[4]));
  c.center = m.data[5];
  c.rate = m.data[6];
  uint8_t x = 0;
  for (int i = 0; i < 7; ++i) {
    x ^= m.data[i];
  }
  // A wrong check byte still yields a command; the caller has to look at check_ok.
  c.check_ok = x == m.data[7];
  return c;
}

std::optional<bool> decode_vcu_enable(const CanMsg & m)
{
  if (!is_command(m, id::kVcuEnable, false)) {
    return std::nullopt;
  }
  return m.data[0] == 1;
}

std::optional<bool> decode_vcu_sweep(const CanMsg & m)
{
  if (!is_command(m, id::kVcuMotor1, false)) {
    return std::nullopt;
  }
  return m.data[0] != 0;
}

bool is_known_fault(int code)
{
  // These ranges mirror what the encoders below can carry; a new code needs room in both places.
  return (code >= 1001 && code <= 1028) || (code >= 1101 && code <= 1112) ||
         (code >= 1201 && code <= 1218) || (code >= 1701 && code <= 1814);
}

uint8_t eps_error_byte(int code)
{
  return code >= 1201 && code <= 1218 ? kEpsErrorBytes[static_cast<std::size_t>(code - 1201)] : 0;
}

CanMsg bms_status(float power, bool charging)
{
  CanMsg m = frame(id::kBmsStatus, true);
  m.data[3] = charging ? 0x61 : 0x00;
  // Half-unit steps: 80.0 becomes 160, and the upper clamp 127.5 becomes 255, the largest byte.
  const long steps = std::lround(std::clamp(power, 0.0f, 127.5f) * 2.0f);
  m.data[4] = static_cast<uint8_t>(steps);
  return m;
}

CanMsg bms_faults(const FaultSet & faults)
{
  CanMsg m = frame(id::kBmsFaults, true);
  for (int i = 0; i < 28; ++i) {
    const auto it = faults.find(1001 + i);
    if (it == faults.end()) {
      continue;
    }
    const int level = std::clamp(it->second, 1, 3);
    // Two bits per fault, the first of four in the top bits. Code 1006 at level 2 has i = 5, so
    // byte 2 gets 2 << 4 = 0x20.
    m.data[1 + i / 4] |= static_cast<uint8_t>(level << ((3 - i % 4) * 2));
  }
  return m;
}

CanMsg mcu_status1(uint16_t motor_rpm, const FaultSet & faults)
{
  CanMsg m = frame(id::kMcuStatus1, true);
  m.data[0] = static_cast<uint8_t>(motor_rpm & 0xFF);
  m.data[1] = static_cast<uint8_t>(motor_rpm >> 8);
  uint16_t word = 0;
  for (int n = 0; n < 12; ++n) {
    if (active(faults, 1101 + n)) {
      word |= static_cast<uint16_t>(1u << n);
    }
  }
  m.data[6] = static_cast<uint8_t>(word & 0xFF);
  m.data[7] = static_cast<uint8_t>(word >> 8);
  return m;
}

CanMsg mcu_status2(int controller_temp, int motor_temp, uint8_t gear)
{
  CanMsg m = frame(id::kMcuStatus2, true);
  // The offset makes the lowest temperature 0; 25 is sent as 65. The clamp keeps the sum within
  // one byte.
  m.data[2] = static_cast<uint8_t>(std::clamp(controller_temp, -40, 215) + 40);
  m.data[3] = static_cast<uint8_t>(std::clamp(motor_temp, -30, 225) + 30);
  m.data[4] = static_cast<uint8_t>((gear & 0x03) << 2);
  return m;
}

CanMsg eps_status(uint16_t angle_raw, const FaultSet & faults)
{
  CanMsg m = frame(id::kEpsStatus, false);
  std::array<uint8_t, 2> err{};
  std::size_t n = 0;
  // The frame has room for two errors, so the two lowest active codes win and further ones are not
  // sent.
  for (int code = 1201; code <= 1218 && n < err.size(); ++code) {
    if (active(faults, code)) {
      err[n++] = eps_error_byte(code);
    }
  }
  m.data[2] = err[0];
  m.data[3] = static_cast<uint8_t>(angle_raw >> 8);
  m.data[4] = static_cast<uint8_t>(angle_raw & 0xFF);
  m.data[6] = err[1];
  return m;
}

CanMsg vcu_faults1(const FaultSet & faults)
{
  CanMsg m = frame(id::kVcuFaults1, false);
  put_bits(m, faults, 1701, 1764);
  return m;
}

CanMsg vcu_faults2(const FaultSet & faults)
{
  CanMsg m = frame(id::kVcuFaults2, false);
  put_bits(m, faults, 1765, 1814);
  return m;
}

}  // namespace vehicle_sim
