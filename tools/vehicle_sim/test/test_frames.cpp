/*
 * Pins the byte layouts of the simulator's frames against literal byte vectors. The SBUS encoder
 * and the status frame builders are checked from values to bytes, the command decoders from bytes
 * to values. msg() builds the CAN frames fed to the decoders, and bytes() turns a built frame back
 * into a vector for comparison. The tests share no state, so a layout change shows up only in the
 * cases that cover it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vehicle_sim/frames.hpp"

using namespace vehicle_sim;

namespace {

// Takes only the first dlc bytes, so comparing with an eight-byte vector also checks that the
// builder set dlc to 8.
std::vector<uint8_t> bytes(const CanMsg & m) { return {m.data.begin(), m.data.begin() + m.dlc}; }

// The payload length becomes dlc, which is how a short frame is made. The copy has no bounds
// check, so d must not be longer than m.data; the payloads here have at most eight bytes.
CanMsg msg(uint32_t id, bool ext, std::vector<uint8_t> d)
{
  CanMsg m;
  m.id = id;
  m.extended = ext;
  m.dlc = static_cast<uint8_t>(d.size());
  std::copy(d.begin(), d.end(), m.data.begin());
  return m;
}

}  // namespace

TEST(Sbus, EncodesTheReceiversFrames)
{
  SbusChannels centre;
  centre.fill(992);
  SbusChannels moved = centre;
  // Channels are packed as 11-bit values, lowest bit first, so channel 2 starts at bit 22, the top
  // two bits of f[3]. 1792 is 0x700: its low two bits are 0, the next eight give f[4] = 0xC0, and
  // the last one sets bit 0 of f[5], turning 0xC0 into 0xC1.
  moved[2] = 1792;
  moved[7] = 1792;
  moved[6] = 192;
  SbusChannels full;
  full.fill(0x7FF);
  struct Case
  {
    SbusChannels ch;
    uint8_t flags;
    std::vector<uint8_t> want;
  } cases[] = {
    {centre, 0, {0x0F, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07, 0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0xE0,
                 0x03, 0x1F, 0xF8, 0xC0, 0x07, 0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0x00, 0x00}},
    {moved, kSbusFailsafe, {0x0F, 0xE0, 0x03, 0x1F, 0xC0, 0xC1, 0x07, 0x3E, 0xF0,
                            0x01, 0x03, 0xE0, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07,
                            0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0x08, 0x00}},
    {full, kSbusFrameLost, {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x00}},
  };
  for (const auto & c : cases) {
    const auto f = encode_sbus(c.ch, c.flags);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), c.want);
  }
  SbusChannels too_big{};
  too_big[0] = 0xFFFF;  // masked to 11 bits: must not spill into channel 1
  const auto f = encode_sbus(too_big, 0);
  EXPECT_EQ(f[1], 0xFF);
  EXPECT_EQ(f[2], 0x07);
}

TEST(CommandFrames, DecodesTheBridgesPayloads)
{
  // The speed is little-endian in bytes 0 and 1: 0x05DC is 1500. Byte 2 is the enable, and byte 3
  // holds the gear in its low two bits with the brake at 0x04.
  auto mcu = decode_mcu_command(msg(id::kMcuCmd, true, {0xDC, 0x05, 0x01, 0x01, 0, 0, 0, 0}));
  ASSERT_TRUE(mcu);
  EXPECT_EQ(mcu->rpm, 1500);
  EXPECT_TRUE(mcu->enabled);
  EXPECT_EQ(mcu->gear, 1);
  EXPECT_FALSE(mcu->brake);
  auto safe = decode_mcu_command(msg(id::kMcuCmd, true, {0, 0, 0x01, 0x04, 0, 0, 0, 0}));
  ASSERT_TRUE(safe);
  EXPECT_TRUE(safe->brake);
  EXPECT_EQ(safe->gear, 0);
  // Same number as a standard frame, or a short frame: not the motor command.
  EXPECT_FALSE(decode_mcu_command(msg(id::kMcuCmd, false, {0, 0, 1, 4, 0, 0, 0, 0})));
  EXPECT_FALSE(decode_mcu_command(msg(id::kMcuCmd, true, {0, 0, 1, 4})));

  struct Eps
  {
    std::vector<uint8_t> payload;
    int16_t raw;
    uint8_t rate;
    bool check_ok;
  } eps[] = {
    {{0x20, 0, 0, 0x04, 0x00, 0, 0x14, 0x30}, 1024, 20, true},
    {{0x20, 0, 0, 0x04, 0x46, 0, 0x64, 0x06}, 1094, 100, true},
    {{0x20, 0, 0, 0xFF, 0xE6, 0, 0x14, 0x2D}, -26, 20, true},
    {{0x20, 0, 0, 0x04, 0x00, 0, 0xFA, 0xDE}, 1024, 250, true},
    {{0x20, 0, 0, 0x04, 0x00, 0, 0xFA, 0x00}, 1024, 250, false},
  };
  for (const auto & c : eps) {
    auto e = decode_eps_command(msg(id::kEpsCmd, false, c.payload));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->angle_raw, c.raw);
    EXPECT_EQ(e->rate, c.rate);
    EXPECT_EQ(e->check_ok, c.check_ok);
  }

  EXPECT_EQ(decode_vcu_enable(msg(id::kVcuEnable, false, {1, 0, 0, 0, 0, 0, 0, 0})), true);
  EXPECT_EQ(decode_vcu_sweep(msg(id::kVcuMotor1, false, {1, 100, 100, 100, 100, 100, 100, 100})),
            true);
  EXPECT_EQ(decode_vcu_sweep(msg(id::kVcuMotor1, false, {0, 0, 0, 0, 0, 0, 0, 0})), false);
  // A 1 in byte 0 is not enough: under the kVcuMotor2 id it must not read as a sweep.
  EXPECT_FALSE(decode_vcu_sweep(msg(id::kVcuMotor2, false, {1, 0, 0, 0, 0, 0, 0, 0})));
}

TEST(StatusFrames, CarryStateInTheControllersLayouts)
{
  struct Case
  {
    const char * what;
    CanMsg got;
    uint32_t id;
    bool ext;
    std::vector<uint8_t> want;
  } cases[] = {
    {"bms charging", bms_status(90.5f, true), id::kBmsStatus, true, {0, 0, 0, 0x61, 0xB5, 0, 0, 0}},
    {"bms full scale",
     bms_status(127.5f, false),
     id::kBmsStatus,
     true,
     {0, 0, 0, 0, 0xFF, 0, 0, 0}},
    {"bms levels",
     bms_faults({{1001, 3}, {1002, 2}, {1003, 1}}),
     id::kBmsFaults,
     true,
     {0, 0xE4, 0, 0, 0, 0, 0, 0}},
    {"bms last field", bms_faults({{1028, 3}}), id::kBmsFaults, true, {0, 0, 0, 0, 0, 0, 0, 0x03}},
    {"mcu 1000 rpm, 1101",
     mcu_status1(1000, {{1101, 1}}),
     id::kMcuStatus1,
     true,
     {0xE8, 0x03, 0, 0, 0, 0, 0x01, 0x00}},
    {"mcu 1112", mcu_status1(0, {{1112, 1}}), id::kMcuStatus1, true, {0, 0, 0, 0, 0, 0, 0, 0x08}},
    {"mcu temps, gear 1",
     mcu_status2(25, 28, 1),
     id::kMcuStatus2,
     true,
     {0, 0, 0x41, 0x3A, 0x04, 0, 0, 0}},
    {"mcu coldest", mcu_status2(-40, -30, 0), id::kMcuStatus2, true, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"eps raw 1000, two errors",
     eps_status(1000, {{1201, 1}, {1218, 1}}),
     id::kEpsStatus,
     false,
     {0, 0, 0x10, 0x03, 0xE8, 0, 0x62, 0}},
    {"eps one error",
     eps_status(1024, {{1202, 1}}),
     id::kEpsStatus,
     false,
     {0, 0, 0x14, 0x04, 0x00, 0, 0, 0}},
    {"vcu first and last of frame 1",
     vcu_faults1({{1701, 1}, {1764, 1}}),
     id::kVcuFaults1,
     false,
     {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
    {"vcu 1765, 1797, 1814",
     vcu_faults2({{1765, 1}, {1797, 1}, {1814, 1}}),
     id::kVcuFaults2,
     false,
     {0x01, 0, 0, 0, 0x01, 0, 0x02, 0}},
    {"vcu frame 2 ignores frame 1 codes",
     vcu_faults2({{1764, 1}}),
     id::kVcuFaults2,
     false,
     {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(c.got.id, c.id) << c.what;
    EXPECT_EQ(c.got.extended, c.ext) << c.what;
    EXPECT_EQ(bytes(c.got), c.want) << c.what;
  }
}

TEST(StatusFrames, KnowsTheFaultCodeRanges)
{
  for (int code : {1001, 1028, 1101, 1112, 1201, 1218, 1701, 1814}) {
    EXPECT_TRUE(is_known_fault(code)) << code;
  }
  // Each nonzero code here lies just outside a valid range, to catch off-by-one limits.
  for (int code : {0, 1000, 1029, 1113, 1200, 1219, 1700, 1815}) {
    EXPECT_FALSE(is_known_fault(code)) << code;
  }
  EXPECT_EQ(eps_error_byte(1202), 0x14);
  EXPECT_EQ(eps_error_byte(1203), 0x12);
  EXPECT_EQ(eps_error_byte(1219), 0);
}
