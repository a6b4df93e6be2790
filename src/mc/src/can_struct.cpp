/*
 * Encodes signals into the eight data bytes of each command frame, limiting or masking most values
 * on the way in. The bytes stay in the objects, so a signal keeps its last value until it is set
 * again; toFrame() copies them through makeFrame() into a CANFrame. The steering command also
 * needs pack() in between. The global objects are shared, and nothing here locks them.
 */
#include "mc/can_struct.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

can_MCU_cmd mcu_cmd;
can_EPS_cmd eps_cmd;
// These three types have no constructor: static storage zeroes them, while a plain local object
// would start with indeterminate bytes.
can_VCU_enable_cmd vcu_enable_cmd;
can_VCU_motor1_cmd vcu_motor1_cmd;
can_VCU_motor2_cmd vcu_motor2_cmd;

namespace {

constexpr uint8_t kGearMask = 0x03;
constexpr uint8_t kBrakeBit = 0x04;
constexpr uint16_t kRpmMax = 6000;

template <typename Byte>
CANFrame makeFrame(uint32_t id, bool extended, const Byte (&bytes)[8])
{
  CANFrame f{};
  f.id = id;
  std::memcpy(f.data.data(), bytes, 8);  // signed bytes keep their bit patterns
  f.dlc = 8;
  f.is_extended = extended;
  f.is_rtr = false;
  return f;
}

int8_t level(int8_t v, int8_t hi) { return std::clamp<int8_t>(v, 0, hi); }

}  // namespace

can_MCU_cmd::can_MCU_cmd()
{
  std::memset(data, 0, sizeof data);
  setEnabled(false);
  setGear(0);
  setBrake(true);
}

void can_MCU_cmd::setEnabled(bool enabled) { data[2] = enabled ? 1 : 0; }

// Takes only the two low bits, so gear 5 becomes 1, and keeps the brake bit in the same byte.
void can_MCU_cmd::setGear(uint8_t gear)
{
  data[3] = static_cast<uint8_t>((data[3] & ~kGearMask) | (gear & kGearMask));
}

void can_MCU_cmd::setBrake(bool brake)
{
  data[3] = static_cast<uint8_t>(brake ? (data[3] | kBrakeBit) : (data[3] & ~kBrakeBit));
}

void can_MCU_cmd::setRPM(uint16_t rpm)
{
  const uint16_t v = std::clamp<uint16_t>(rpm, 0, kRpmMax);
  // Low byte first: 1500 is 0x05DC, stored as DC 05.
  data[0] = static_cast<uint8_t>(v & 0xFF);
  data[1] = static_cast<uint8_t>(v >> 8);
}

CANFrame can_MCU_cmd::toFrame() const { return makeFrame(kId, true, data); }

can_EPS_cmd::can_EPS_cmd()
{
  std::memset(data, 0, sizeof data);
  data[0] = 0x20;
}

void can_EPS_cmd::setAngle(float angle)
{
  // Two single-precision steps, product then sum: the steering unit's scale is
  // defined on these roundings, so the build keeps them from being fused.
  const float scaled = angle * 7.0f;
  const float s = scaled + 1024.0f;
  int16_t raw;
  // NaN fails both range checks below and would reach the cast, which is undefined for values an
  // int16_t cannot hold.
  if (std::isnan(s)) {
    raw = 1024;  // no meaningful demand: straight ahead
  } else if (s >= 32767.0f) {
    raw = 32767;
  } else if (s <= -32768.0f) {
    raw = -32768;
  } else {
    raw = static_cast<int16_t>(s);  // truncation toward zero
  }
  const uint16_t bits = static_cast<uint16_t>(raw);
  // High byte first, unlike the motor speed: angle 10 gives 1094, or 0x0446, stored as 04 46.
  data[3] = static_cast<uint8_t>(bits >> 8);
  data[4] = static_cast<uint8_t>(bits & 0xFF);
}

void can_EPS_cmd::setCenterCmd(uint8_t cmd) { data[5] = cmd; }

void can_EPS_cmd::setAngularSpeed(uint16_t rate)
{
  const unsigned q = rate / 6u;
  // Limited before narrowing: rate 1536 gives 256, which would wrap to 0 in a byte but becomes 250
  // here.
  data[6] = static_cast<uint8_t>(std::clamp(q, 20u, 250u));
}

// XORs bytes 0 to 6. With angle 0, centre command 0 and rate 120 that is 0x20 ^ 0x04 ^ 0x14 =
// 0x30.
void can_EPS_cmd::pack()
{
  uint8_t x = 0;
  for (int i = 0; i < 7; ++i) {
    x ^= data[i];
  }
  data[7] = x;
}

CANFrame can_EPS_cmd::toFrame() const { return makeFrame(kId, false, data); }

void can_VCU_enable_cmd::setCANEnable(bool enable)
{
  // Clears the other seven bytes too, whatever they held.
  std::memset(data, 0, sizeof data);
  data[0] = enable ? 1 : 0;
}

CANFrame can_VCU_enable_cmd::toFrame() const { return makeFrame(kId, false, data); }

void can_VCU_motor1_cmd::setByte0(int8_t v) { data[0] = level(v, 2); }
void can_VCU_motor1_cmd::setByte1(int8_t v) { data[1] = level(v, 100); }
void can_VCU_motor1_cmd::setByte2(int8_t v) { data[2] = level(v, 100); }
void can_VCU_motor1_cmd::setByte3(int8_t v) { data[3] = level(v, 100); }
void can_VCU_motor1_cmd::setByte4(int8_t v) { data[4] = level(v, 100); }
void can_VCU_motor1_cmd::setByte5(int8_t v) { data[5] = level(v, 100); }
void can_VCU_motor1_cmd::setByte6(int8_t v) { data[6] = level(v, 100); }
void can_VCU_motor1_cmd::setByte7(int8_t v) { data[7] = level(v, 100); }
CANFrame can_VCU_motor1_cmd::toFrame() const { return makeFrame(kId, false, data); }

void can_VCU_motor2_cmd::setByte0(int8_t v) { data[0] = level(v, 100); }
void can_VCU_motor2_cmd::setByte1(int8_t v) { data[1] = level(v, 100); }
void can_VCU_motor2_cmd::setByte2(int8_t v) { data[2] = level(v, 100); }
void can_VCU_motor2_cmd::setByte3(int8_t v) { data[3] = level(v, 100); }
void can_VCU_motor2_cmd::setByte4(int8_t v) { data[4] = level(v, 100); }
void can_VCU_motor2_cmd::setByte5(int8_t v) { data[5] = level(v, 100); }
void can_VCU_motor2_cmd::setByte6(int8_t v) { data[6] = level(v, 100); }
void can_VCU_motor2_cmd::setByte7(int8_t v) { data[7] = level(v, 100); }
CANFrame can_VCU_motor2_cmd::toFrame() const { return makeFrame(kId, false, data); }
