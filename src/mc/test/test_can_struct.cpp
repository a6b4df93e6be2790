// Byte tables for the command frames: the worked payloads and the clamping,
// masking, check-byte and signed-byte edge cases.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mc/can_struct.hpp"

namespace {

using Bytes = std::array<uint8_t, 8>;

template <typename Frame>
Bytes bytesOf(const Frame & f)
{
  Bytes b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(f.data[i]);
  }
  return b;
}

// Payloads are compared as text so that a failure prints readable bytes. Two digits, a space and
// the terminating null exactly fill buf.
std::string hex(const Bytes & b)
{
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X ", v);
    s += buf;
  }
  return s;
}

struct McuCase
{
  bool enabled;
  uint8_t gear;
  uint16_t rpm;
  bool brake;
  // Speed low byte first in bytes 0 and 1, enable in 2, and in 3 the gear in the low two bits with
  // the brake as 0x04. For 7000 the speed is held to 6000, 0x1770, stored as 70 17; gear 3 with
  // the brake gives 0x07.
  Bytes payload;
};

TEST(McuCmd, WorkedPayloads)
{
  const std::vector<McuCase> cases = {
    {true, 0, 0, true, {0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00}},
    {true, 1, 1500, false, {0xDC, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {true, 2, 7000, false, {0x70, 0x17, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00}},
    // clamped speed, masked gear (6 -> 2, 5 -> 1)
    {true, 6, 6001, true, {0x70, 0x17, 0x01, 0x06, 0x00, 0x00, 0x00, 0x00}},
    {false, 5, 65535, false, {0x70, 0x17, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {true, 3, 6000, true, {0x70, 0x17, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto & c : cases) {
    can_MCU_cmd m;
    m.setEnabled(c.enabled);
    m.setGear(c.gear);
    m.setRPM(c.rpm);
    m.setBrake(c.brake);
    EXPECT_EQ(hex(bytesOf(m)), hex(c.payload)) << "gear " << int(c.gear) << " rpm " << c.rpm;
  }
}

TEST(McuCmd, InitialBytesAndSetterIsolation)
{
  can_MCU_cmd m;
  // A new frame has the brake bit set, speed zero and enable off, so sending it before any setter
  // asks for braking rather than motion.
  EXPECT_EQ(hex(bytesOf(m)), hex({0, 0, 0, 0x04, 0, 0, 0, 0}));

  m.setGear(5);  // gear code 1, brake bit kept
  EXPECT_EQ(m.data[3], 0x05);
  m.setBrake(false);  // gear bits kept
  EXPECT_EQ(m.data[3], 0x01);
  m.setBrake(true);
  m.setGear(0);
  EXPECT_EQ(m.data[3], 0x04);

  m.setRPM(6000);
  m.setEnabled(true);
  m.setEnabled(false);
  EXPECT_EQ(hex(bytesOf(m)), hex({0x70, 0x17, 0, 0x04, 0, 0, 0, 0}));
  m.setRPM(0);
  EXPECT_EQ(m.data[0], 0);
  EXPECT_EQ(m.data[1], 0);
}

struct EpsCase
{
  uint8_t centre;
  float angle;
  uint16_t rate;
  Bytes payload;
};

TEST(EpsCmd, WorkedPayloads)
{
  // Bytes 3 and 4 hold 1024 + 7 * angle, high byte first, byte 5 the centre command, 6 the rate
  // divided by 6, and 7 the XOR of the first seven. For angle 10 and rate 600, 1094 is 0x0446, 100
  // is 0x64, and 0x20 ^ 0x04 ^ 0x46 ^ 0x64 gives 0x06.
  const std::vector<EpsCase> cases = {
    {0, 0.0f, 120, {0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0x14, 0x30}},
    {0, 10.0f, 600, {0x20, 0x00, 0x00, 0x04, 0x46, 0x00, 0x64, 0x06}},
    {0, -10.0f, 120, {0x20, 0x00, 0x00, 0x03, 0xBA, 0x00, 0x14, 0x8D}},
    {0, -150.0f, 120, {0x20, 0x00, 0x00, 0xFF, 0xE6, 0x00, 0x14, 0x2D}},
    {0, 0.0f, 65535, {0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA, 0xDE}},
    {0xA5, 0.0f, 120, {0x20, 0x00, 0x00, 0x04, 0x00, 0xA5, 0x14, 0x95}},
  };
  for (const auto & c : cases) {
    can_EPS_cmd e;
    e.setCenterCmd(c.centre);
    e.setAngle(c.angle);
    e.setAngularSpeed(c.rate);
    e.pack();
    EXPECT_EQ(hex(bytesOf(e)), hex(c.payload)) << "angle " << c.angle << " rate " << c.rate;
  }
}

TEST(EpsCmd, AngleRawValue)
{
  struct Case
  {
    float angle;
    uint8_t hi, lo;
  };
  // The offset is added before the fraction is dropped: -1.1 gives -7.7 + 1024 = 1016.3 and so
  // 1016, whereas cutting -7.7 to -7 first would give 1017.
  const std::vector<Case> cases = {
    {1.1f, 0x04, 0x07},     // 1031.7 -> 1031
    {-1.1f, 0x03, 0xF8},    // 1016.3 -> 1016
    {-0.1f, 0x03, 0xFF},    // 1023.3 -> 1023
    {0.1f, 0x04, 0x00},     // 1024.7 -> 1024
    {146.2f, 0x07, 0xFF},   // 2047.4 -> 2047
    {-150.0f, 0xFF, 0xE6},  // -26, two's complement
    {-146.5f, 0xFF, 0xFF},  // -1.5 -> -1: toward zero, not down
    // Each of these lands on the other side of an integer if the product and the
    // sum are fused into one rounding (as an AArch64 build would do unless told not to).
    {0x1.7fffb6p+1f, 0x04, 0x15},    // 2.99999118: 1045, fused 1044
    {-0x1.24924ap-18f, 0x04, 0x00},  // -4.36e-6: 1024, fused 1023
    {-0x1.40000ap+3f, 0x03, 0xBA},   // -10.0000048: 954, fused 953
  };
  for (const auto & c : cases) {
    can_EPS_cmd e;
    e.setAngle(c.angle);
    EXPECT_EQ(e.data[3], c.hi) << "angle " << c.angle;
    EXPECT_EQ(e.data[4], c.lo) << "angle " << c.angle;
  }
}

TEST(EpsCmd, RateByte)
{
  // The rate is divided by 6, dropping the fraction, and held to 20 to 250: 119 gives 19 and so
  // 20, 126 gives 21. With 1536 the quotient is 256, which would wrap to 0 if it were narrowed to
  // a byte before the limit.
  const std::vector<std::pair<uint16_t, uint8_t>> cases = {
    {0, 20},     {119, 20},   {125, 20},   {126, 21},    {600, 100},
    {1499, 249}, {1505, 250}, {1536, 250}, {65535, 250},
  };
  for (const auto & [rate, byte] : cases) {
    can_EPS_cmd e;
    e.setAngularSpeed(rate);
    EXPECT_EQ(e.data[6], byte) << "rate " << rate;
  }
}

TEST(EpsCmd, CheckByteOnlyOnPack)
{
  can_EPS_cmd e;
  // Raw angle 0 stands for about -146.3, not for angle 0, which is 1024; with the check byte still
  // unset, a new frame needs setAngle() and pack() before it is sent.
  EXPECT_EQ(hex(bytesOf(e)), hex({0x20, 0, 0, 0, 0, 0, 0, 0}));
  e.setAngle(12.5f);
  e.setAngularSpeed(900);
  e.setCenterCmd(3);
  e.pack();
  // Byte 7 is the XOR of the first seven, so the XOR over all eight gives 0 whenever it is
  // current.
  auto xorAll = [](const Bytes & b) {
    uint8_t x = 0;
    for (uint8_t v : b) x ^= v;
    return x;
  };
  EXPECT_EQ(xorAll(e.toFrame().data), 0);

  e.setAngle(-30.0f);  // stale check byte until the next pack()
  // The angle bytes go from 04 57 to 03 2E, which leaves a remainder of 0x7E. Two angles whose
  // bytes had the same XOR would not show the stale byte.
  EXPECT_NE(xorAll(e.toFrame().data), 0);
  e.pack();
  EXPECT_EQ(xorAll(e.toFrame().data), 0);
}

TEST(EpsCmd, AnglesOutsideTheRawRangeSaturate)
{
  struct Case
  {
    float angle;
    uint8_t hi, lo;
  };
  // 5000 gives 36024, above the signed 16-bit maximum 32767, and -5000 gives -33976, below -32768.
  // Converting such a float to a 16-bit integer is undefined, so the limit has to come first. NaN
  // maps to raw 1024, the value for angle 0.
  const std::vector<Case> cases = {
    {5000.0f, 0x7F, 0xFF},
    {-5000.0f, 0x80, 0x00},
    {std::numeric_limits<float>::infinity(), 0x7F, 0xFF},
    {-std::numeric_limits<float>::infinity(), 0x80, 0x00},
    {std::numeric_limits<float>::quiet_NaN(), 0x04, 0x00},
  };
  for (const auto & c : cases) {
    can_EPS_cmd e;
    e.setAngle(c.angle);
    EXPECT_EQ(e.data[3], c.hi) << "angle " << c.angle;
    EXPECT_EQ(e.data[4], c.lo) << "angle " << c.angle;
  }
}

TEST(VcuCmd, EnableFrame)
{
  can_VCU_enable_cmd v{};
  // Garbage in every byte shows that the setter rewrites the whole payload, not byte 0 alone.
  for (auto & b : v.data) b = -7;  // whatever it held before
  v.setCANEnable(true);
  EXPECT_EQ(hex(bytesOf(v)), hex({0x01, 0, 0, 0, 0, 0, 0, 0}));
  v.setCANEnable(false);
  EXPECT_EQ(hex(bytesOf(v)), hex({0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(VcuCmd, SweepingFramesClampSignedBytes)
{
  can_VCU_motor1_cmd m1{};
  can_VCU_motor2_cmd m2{};
  const std::vector<std::function<void(int8_t)>> m1set = {
    [&](int8_t v) { m1.setByte1(v); }, [&](int8_t v) { m1.setByte2(v); },
    [&](int8_t v) { m1.setByte3(v); }, [&](int8_t v) { m1.setByte4(v); },
    [&](int8_t v) { m1.setByte5(v); }, [&](int8_t v) { m1.setByte6(v); },
    [&](int8_t v) { m1.setByte7(v); }};
  const std::vector<std::function<void(int8_t)>> m2set = {
    [&](int8_t v) { m2.setByte0(v); }, [&](int8_t v) { m2.setByte1(v); },
    [&](int8_t v) { m2.setByte2(v); }, [&](int8_t v) { m2.setByte3(v); },
    [&](int8_t v) { m2.setByte4(v); }, [&](int8_t v) { m2.setByte5(v); },
    [&](int8_t v) { m2.setByte6(v); }, [&](int8_t v) { m2.setByte7(v); }};

  // (argument, stored) for the bytes limited to 100
  const std::vector<std::pair<int8_t, uint8_t>> levels = {
    {0, 0}, {100, 100}, {101, 100}, {127, 100}, {-1, 0}, {-128, 0}, {55, 55}};
  for (const auto & [arg, stored] : levels) {
    for (std::size_t i = 0; i < m1set.size(); ++i) {
      m1set[i](arg);
      EXPECT_EQ(static_cast<uint8_t>(m1.data[i + 1]), stored) << "0x211 byte " << i + 1;
    }
    for (std::size_t i = 0; i < m2set.size(); ++i) {
      m2set[i](arg);
      EXPECT_EQ(static_cast<uint8_t>(m2.data[i]), stored) << "0x212 byte " << i;
    }
  }

  const std::vector<std::pair<int8_t, uint8_t>> modes = {{0, 0},   {1, 1},  {2, 2},   {3, 2},
                                                         {100, 2}, {-1, 0}, {-128, 0}};
  // The mode byte is held to 0 to 2, so 3 and 100 both become 2 and negative values 0.
  for (const auto & [arg, stored] : modes) {
    m1.setByte0(arg);
    EXPECT_EQ(static_cast<uint8_t>(m1.data[0]), stored) << "0x211 mode " << int(arg);
  }
}

TEST(VcuCmd, SweepingPayloads)
{
  can_VCU_motor1_cmd m1{};
  can_VCU_motor2_cmd m2{};
  m1.setByte0(1);
  m1.setByte1(100), m1.setByte2(100), m1.setByte3(100), m1.setByte4(100);
  m1.setByte5(100), m1.setByte6(100), m1.setByte7(100);
  m2.setByte0(100), m2.setByte1(100), m2.setByte2(100), m2.setByte3(100);
  m2.setByte4(100), m2.setByte5(100), m2.setByte6(100), m2.setByte7(100);
  // These are the payloads vcuTimerTask sends when sweeping starts: mode 1, then 100, which is
  // 0x64, in every other byte.
  EXPECT_EQ(hex(m1.toFrame().data), hex({0x01, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64}));
  EXPECT_EQ(hex(m2.toFrame().data), hex({0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64}));
}

TEST(CommandFrames, IdentifiersAndFlags)
{
  can_MCU_cmd mcu;
  can_EPS_cmd eps;
  can_VCU_enable_cmd en{};
  can_VCU_motor1_cmd m1{};
  can_VCU_motor2_cmd m2{};
  struct Case
  {
    CANFrame f;
    uint32_t id;
    bool extended;
  };
  const std::vector<Case> cases = {
    {mcu.toFrame(), 0x0CF1051E, true}, {eps.toFrame(), 0x469, false}, {en.toFrame(), 0x210, false},
    {m1.toFrame(), 0x211, false},      {m2.toFrame(), 0x212, false},
  };
  // Of these identifiers only 0x0CF1051E is above 0x7FF and needs the 29-bit format; the others
  // fit in 11 bits.
  for (const auto & c : cases) {
    EXPECT_EQ(c.f.id, c.id);
    EXPECT_EQ(c.f.is_extended, c.extended) << std::hex << c.id;
    EXPECT_FALSE(c.f.is_rtr) << std::hex << c.id;
    EXPECT_EQ(c.f.dlc, 8) << std::hex << c.id;
  }
  EXPECT_EQ(hex(mcu.toFrame().data), hex(bytesOf(mcu)));
}

// Holds as long as the tests in this program work on local frames; a setter called on a global
// earlier in the process would make it fail.
TEST(CommandFrames, GlobalInstancesStartAsConstructed)
{
  EXPECT_EQ(hex(bytesOf(mcu_cmd)), hex({0, 0, 0, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(hex(bytesOf(eps_cmd)), hex({0x20, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(hex(bytesOf(vcu_enable_cmd)), hex({}));
  EXPECT_EQ(hex(bytesOf(vcu_motor1_cmd)), hex({}));
  EXPECT_EQ(hex(bytesOf(vcu_motor2_cmd)), hex({}));
}

}  // namespace
