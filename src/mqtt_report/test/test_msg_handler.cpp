/*
 * Feeds CAN frames to Msg_Handler and checks the decoded vehicle status, the active fault codes
 * and the JSON built from the status. The results land in shared globals: info_report,
 * vehicle_error_code and the levels inside faultMap. They carry over from frame to frame, so
 * resetState() has to run before a sequence whose outcome is compared with fixed values. Table
 * cases pass through makeFrame() and feed(), then expectStatus() and activeFaults() read the
 * globals back. The JSON tests that decode frames set the timestamp themselves afterwards, because
 * decoding leaves it at 0.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fault_codes.hpp"
#include "msg_handler.hpp"

namespace {

struct Frame
{
  uint32_t id;
  std::vector<uint8_t> data;
};

std::shared_ptr<korvane_interfaces::msg::CanFrame> makeFrame(const Frame & f)
{
  auto msg = std::make_shared<korvane_interfaces::msg::CanFrame>();
  msg->id = f.id;
  // Exact capacity, so that a read past the end leaves the heap block (ASan).
  msg->data = std::vector<uint8_t>(f.data.begin(), f.data.end());
  msg->dlc = 0xEE;  // never read: the data's own length counts
  return msg;
}

// Order matters: a later frame overwrites the status members it carries and replaces the faults in
// its own range.
void feed(const std::vector<Frame> & frames)
{
  for (const auto & f : frames) {
    Msg_Handler(makeFrame(f));
  }
}

// Active codes with their catalogue levels.
std::map<int, int> activeFaults()
{
  std::map<int, int> r;
  for (const int code : vehicle_error_code.getAllErrorCodes()) {
    // at() throws for a code without a catalogue entry, so such a code fails the test, where
    // operator[] would quietly add it.
    r[code] = faultMap.at(code).level;
  }
  return r;
}

// Floats are compared without tolerance, so a change in the last bit of a conversion shows up.
void expectStatus(const GeneralMsg & want)
{
  EXPECT_EQ(info_report.power, want.power);
  EXPECT_EQ(info_report.chargeStatus, want.chargeStatus);
  EXPECT_EQ(info_report.gear, want.gear);
  EXPECT_EQ(info_report.speed, want.speed);
  EXPECT_EQ(info_report.steeringAngle, want.steeringAngle);
  EXPECT_EQ(info_report.motorTemp, want.motorTemp);
  EXPECT_EQ(info_report.controllerTemp, want.controllerTemp);
  EXPECT_EQ(info_report.timestamp, 0);  // the decoder never stamps
}

// Fault frames own separate code ranges. Bit n of BMS-style frames aside, the first fault bit of
// MCU1 gives 1101, of VCU1 1701 and of VCU2 1765, counting up from the lowest bit of the lowest
// byte. In VCU1, bit 31 (byte 3, 0x80) is therefore 1732 and bit 32 (byte 4, 0x01) is 1733. In
// VCU2, bit 49 is 1814, the last code, and higher bits are ignored.
constexpr uint32_t BMS1 = 0x1821E5F1, BMS2 = 0x1825E5F1, MCU1 = 0x0CF11E05, MCU2 = 0x0CF11F05,
                   EPS = 0x401, VCU1 = 0x216, VCU2 = 0x217;

void resetState()
{
  info_report = GeneralMsg{};
  vehicle_error_code.errorCodes.clear();
  // Only the levels are zeroed. Erasing the entries would empty the catalogue and make the lookup
  // in activeFaults() throw.
  for (auto & entry : faultMap) {
    entry.second.level = 0;
  }
}

class Decoder : public ::testing::Test
{
protected:
  void SetUp() override { resetState(); }
  // Resetting afterwards as well leaves zeroed globals for tests that do not use this fixture.
  void TearDown() override { resetState(); }
};

struct Case
{
  const char * name;
  std::vector<Frame> frames;
  GeneralMsg status;          // all members, timestamp 0
  // EPS and VCU faults are expected with level 0, the value left by resetState(), as their frames
  // set no level.
  std::map<int, int> faults;  // code -> level
};

// {power, chargeStatus, gear, speed, steeringAngle, motorTemp, controllerTemp, timestamp}
const GeneralMsg kZero{0.0f, false, 0, 0.0f, 0.0f, 0, 0, 0};

// A plain function pointer is enough because the lambdas capture nothing. Starting from kZero
// means that a case names only the members it expects to change, while the others are still
// checked to be zero.
GeneralMsg with(void (*edit)(GeneralMsg &))
{
  GeneralMsg m = kZero;
  edit(m);
  return m;
}

// Each case starts from a reset state and describes the state after its last frame. BMS2 packs
// four two-bit levels into each of bytes 1 to 7, highest bits first, starting at code 1001: 0xE4
// is 11 10 01 00, so 1001 has level 3, 1002 level 2, 1003 level 1, and 1004 is inactive. A level
// of zero removes the code. EPS carries two error bytes, 2 and 6, where 0x10 gives 1201, 0x14
// gives 1202 and 0x62 gives 1218; the same error in both counts once.
const std::vector<Case> kCases = {
  {"no frames", {}, kZero, {}},
  {"bms status charging",
   {{BMS1, {0, 0, 0, 0x61, 0xB5}}},
   with([](GeneralMsg & m) {
     // Byte 3 decides the charging state: 0x61 sets it, while 0x60 in the next case does not.
     m.chargeStatus = true;
     // Byte 4 counts in halves: 0xB5 is 181, giving 90.5, and the largest value 0xFF gives 127.5.
     m.power = 90.5f;
   }),
   {}},
  {"bms status not charging, full power",
   {{BMS1, {0xFF, 0xFF, 0xFF, 0x60, 0xFF}}},
   with([](GeneralMsg & m) { m.power = 127.5f; }),
   {}},
  {"bms faults three levels",
   {{BMS2, {0, 0xE4, 0, 0, 0, 0, 0, 0}}},
   kZero,
   {{1001, 3}, {1002, 2}, {1003, 1}}},
  {"bms fault level follows the latest frame",
   {{BMS2, {0, 0xC0, 0, 0, 0, 0, 0, 0}}, {BMS2, {0, 0x40, 0, 0, 0, 0, 0, 0}}},
   kZero,
   {{1001, 1}}},
  {"bms faults cleared field by field",
   {{BMS2, {0, 0xE4, 0, 0, 0, 0, 0, 0}}, {BMS2, {0, 0, 0, 0, 0, 0, 0, 0}}},
   kZero,
   {}},
  {"bms last field, byte 0 ignored", {{BMS2, {0xFF, 0, 0, 0, 0, 0, 0, 0x03}}}, kZero, {{1028, 3}}},
  {"bms every field",
   {{BMS2, {0, 0x55, 0xAA, 0xFF, 0x1B, 0x1B, 0x1B, 0x1B}}},
   kZero,
   {{1001, 1}, {1002, 1}, {1003, 1}, {1004, 1}, {1005, 2}, {1006, 2}, {1007, 2}, {1008, 2},
    {1009, 3}, {1010, 3}, {1011, 3}, {1012, 3}, {1014, 1}, {1015, 2}, {1016, 3}, {1018, 1},
    {1019, 2}, {1020, 3}, {1022, 1}, {1023, 2}, {1024, 3}, {1026, 1}, {1027, 2}, {1028, 3}}},
  {"mcu speed at 1000 rpm",
   {{MCU1, {0xE8, 0x03, 0, 0, 0, 0, 0, 0}}},
   with([](GeneralMsg & m) { m.speed = 1.76715004444122314453125f; }),
   {}},
  {"mcu speed at 65535 rpm",
   {{MCU1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}}},
   with([](GeneralMsg & m) { m.speed = 115.8101806640625f; }),
   {}},
  {"mcu fault bits without an entry are ignored",
   {{MCU1, {0, 0, 0, 0, 0, 0, 0x01, 0x10}}},
   kZero,
   {{1101, 1}}},
  {"mcu fault word low and high byte",
   {{MCU1, {0, 0, 0, 0, 0, 0, 0x80, 0xF9}}},
   kZero,
   {{1108, 1}, {1109, 1}, {1112, 1}}},
  {"mcu faults replaced by the next frame",
   {{MCU1, {0, 0, 0, 0, 0, 0, 0xFF, 0x0F}}, {MCU1, {0, 0, 0, 0, 0, 0, 0x00, 0x02}}},
   kZero,
   {{1110, 1}}},
  {"mcu temperatures and gear",
   {{MCU2, {0xFF, 0xFF, 0x41, 0x3A, 0x04}}},
   with([](GeneralMsg & m) {
     // The two temperatures have different offsets: byte 2 is 0x41 = 65, less 40, giving 25.
     m.controllerTemp = 25;
     // Byte 3 is 0x3A = 58, less 30, giving 28.
     m.motorTemp = 28;
     // The gear sits in bits 2 and 3 of byte 4, so 0x04 means 1. The next case sets all the other
     // bits (0xF3) and still expects 0.
     m.gear = 1;
   }),
   {}},
  {"mcu negative temperatures, gear bits only",
   {{MCU2, {0, 0, 0, 0, 0xF3}}},
   with([](GeneralMsg & m) {
     m.controllerTemp = -40;
     m.motorTemp = -30;
   }),
   {}},
  {"mcu highest values",
   {{MCU2, {0, 0, 0xFF, 0xFF, 0x0C}}},
   with([](GeneralMsg & m) {
     // The raw 255 has to be widened before the offset is taken: 255 - 40 = 215 and 255 - 30 =
     // 225, both beyond a signed byte.
     m.controllerTemp = 215;
     m.motorTemp = 225;
     m.gear = 3;
   }),
   {}},
  {"eps centre", {{EPS, {0, 0, 0, 0x04, 0x00, 0, 0}}}, kZero, {}},
  {"eps ten degrees",
   {{EPS, {0, 0, 0, 0x04, 0x46, 0, 0}}},
   with([](GeneralMsg & m) { m.steeringAngle = 10.0f; }),
   {}},
  {"eps raw 1000",
   {{EPS, {0, 0, 0, 0x03, 0xE8, 0, 0}}},
   with([](GeneralMsg & m) { m.steeringAngle = -3.4285714626312255859375f; }),
   {}},
  {"eps raw 0 and 65535 unclamped",
   {{EPS, {0, 0, 0, 0x00, 0x00, 0, 0}}},
   with([](GeneralMsg & m) { m.steeringAngle = -146.2857208251953125f; }),
   {}},
  {"eps raw 65535",
   {{EPS, {0, 0, 0, 0xFF, 0xFF, 0, 0}}},
   with([](GeneralMsg & m) { m.steeringAngle = 9215.857421875f; }),
   {}},
  {"eps same error twice is one code",
   {{EPS, {0, 0, 0x14, 0x04, 0x00, 0, 0x14}}},
   kZero,
   {{1202, 0}}},
  {"eps two errors", {{EPS, {0, 0, 0x10, 0x04, 0x00, 0, 0x62}}}, kZero, {{1201, 0}, {1218, 0}}},
  {"eps errors cleared, unknown byte adds nothing",
   {{EPS, {0, 0, 0x10, 0x04, 0x00, 0, 0x62}}, {EPS, {0x10, 0x10, 0x13, 0x04, 0x00, 0x10, 0x00}}},
   kZero,
   {}},
  {"vcu1 first and last bit",
   {{VCU1, {0x01, 0, 0, 0, 0, 0, 0, 0x80}}},
   kZero,
   {{1701, 0}, {1764, 0}}},
  {"vcu1 word boundary", {{VCU1, {0, 0, 0, 0x80, 0x01, 0, 0, 0}}}, kZero, {{1732, 0}, {1733, 0}}},
  {"vcu1 clears only its own range",
   {{VCU1, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
    {VCU2, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    {VCU1, {0, 0, 0, 0, 0, 0, 0, 0}}},
   kZero,
   {{1765, 0}}},
  {"vcu2 last code", {{VCU2, {0, 0, 0, 0, 0, 0, 0x02, 0}}}, kZero, {{1814, 0}}},
  {"vcu2 bits past 1814 ignored", {{VCU2, {0, 0, 0, 0, 0, 0, 0xFC, 0xFF}}}, kZero, {}},
  {"vcu2 high word start", {{VCU2, {0, 0, 0, 0, 0x01, 0, 0, 0}}}, kZero, {{1797, 0}}},
  {"vcu2 low word start", {{VCU2, {0x01, 0, 0, 0, 0, 0, 0, 0}}}, kZero, {{1765, 0}}},
  {"vcu2 clears only its own range",
   {{VCU2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0}},
    {VCU1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    {VCU2, {0, 0, 0, 0, 0, 0, 0, 0}}},
   kZero,
   {{1701, 0}}},
  {"ranges of other frames stay",
   {{BMS2, {0, 0x40, 0, 0, 0, 0, 0, 0}},
    {MCU1, {0, 0, 0, 0, 0, 0, 0x02, 0}},
    {EPS, {0, 0, 0x10, 0x04, 0x00, 0, 0}},
    {VCU1, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {VCU2, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {MCU1, {0, 0, 0, 0, 0, 0, 0x04, 0}}},
   kZero,
   {{1001, 1}, {1103, 1}, {1201, 0}, {1702, 0}, {1766, 0}}},
  {"status frames leave faults, fault frames leave status",
   {{BMS2, {0, 0x80, 0, 0, 0, 0, 0, 0}},
    {BMS1, {0, 0, 0, 0x61, 0x02}},
    {MCU2, {0, 0, 0x28, 0x1E, 0x08}},
    {VCU1, {0, 0, 0, 0, 0, 0, 0, 0}},
    {BMS2, {0, 0x80, 0, 0, 0, 0, 0, 0}}},
   with([](GeneralMsg & m) {
     // The later fault frames must leave these values alone. The temperatures stay at 0 because
     // raw 0x28 and 0x1E equal their offsets of 40 and 30.
     m.chargeStatus = true;
     m.power = 1.0f;
     m.gear = 2;
   }),
   {{1001, 2}}},
  {"unknown identifiers leave no trace",
   {{0x1821E5F0, {0, 0, 0, 0x61, 0xB5, 0, 0, 0}},
    {0x0401 | 0x80000000u, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x18, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x0, {}},
    {0x218, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
   kZero,
   {}},
  {"bytes past the layout are ignored",
   {{VCU2, std::vector<uint8_t>(64, 0x00)},
    {EPS, {0, 0, 0, 0x04, 0x46, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
   with([](GeneralMsg & m) { m.steeringAngle = 10.0f; }),
   {}},
};

}  // namespace

TEST_F(Decoder, FramesGiveStatusAndActiveFaults)
{
  for (const auto & c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not per case, so the globals are cleared here to keep
    // one case from leaking into the next.
    resetState();
    feed(c.frames);
    expectStatus(c.status);
    // Comparing whole maps also catches an extra active code, not just a missing one or a wrong
    // level.
    EXPECT_EQ(activeFaults(), c.faults);
  }
}

// Frames shorter than their layout are dropped whole: nothing changes and
// nothing past the received bytes is read.
TEST_F(Decoder, ShortFramesAreIgnored)
{
  // The second number is the shortest length accepted, one more than the last byte index used: EPS
  // needs 7 because its second error is in byte 6.
  const std::vector<std::pair<uint32_t, std::size_t>> layouts = {
    {BMS1, 5}, {BMS2, 8}, {MCU1, 8}, {MCU2, 5}, {EPS, 7}, {VCU1, 8}, {VCU2, 8}};
  // A state in which every range and every status member is non-zero.
  const std::vector<Frame> setup = {{BMS1, {0, 0, 0, 0x61, 0x10}},
                                    {BMS2, {0, 0x40, 0, 0, 0, 0, 0, 0x01}},
                                    {MCU1, {0xE8, 0x03, 0, 0, 0, 0, 0x01, 0}},
                                    {MCU2, {0, 0, 0x41, 0x3A, 0x04}},
                                    {EPS, {0, 0, 0x10, 0x04, 0x46, 0, 0}},
                                    {VCU1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
                                    {VCU2, {0x01, 0, 0, 0, 0, 0, 0, 0}}};
  for (const auto & [id, need] : layouts) {
    for (std::size_t len = 0; len < need; ++len) {
      SCOPED_TRACE("id " + std::to_string(id) + " length " + std::to_string(len));
      resetState();
      feed(setup);
      // A copy is required, since info_report is the object that the following frames could
      // change.
      const GeneralMsg before = info_report;
      const auto faultsBefore = activeFaults();
      // Both fillings are tried because zeros would clear faults and 0xFF would set them, so a
      // partial decode is visible either way.
      feed({{id, std::vector<uint8_t>(len, 0x00)}});
      feed({{id, std::vector<uint8_t>(len, 0xFF)}});
      expectStatus(before);
      EXPECT_EQ(activeFaults(), faultsBefore);
    }
  }
}

TEST_F(Decoder, NullFrameIsIgnored)
{
  // The null pointer must be caught before the identifier is read.
  Msg_Handler(nullptr);
  expectStatus(kZero);
  EXPECT_TRUE(vehicle_error_code.getAllErrorCodes().empty());
}

// The float/double mix is pinned: at 1 rpm pure single and pure double
// precision both give other bits, at 3000 and 65535 rpm pure double does.
TEST_F(Decoder, SpeedUsesTheMixedPrecisionFormula)
{
  const std::vector<std::pair<uint16_t, float>> table = {
    {1, 0.00176715012639760971069335938f},
    {1000, 1.76715004444122314453125f},
    {3000, 5.30145025253295898437500f},
    {65535, 115.8101806640625f},
  };
  for (const auto & [rpm, speed] : table) {
    resetState();
    // The speed is sent low byte first: 3000 is 0x0BB8, so the bytes are 0xB8, 0x0B.
    feed({{MCU1,
           {static_cast<uint8_t>(rpm & 0xFF), static_cast<uint8_t>(rpm >> 8), 0, 0, 0, 0, 0, 0}}});
    EXPECT_EQ(info_report.speed, speed) << rpm << " rpm";
  }
}

TEST(StatusJson, StartRecordAndWorkedExample)
{
  GeneralMsg zero{};
  zero.timestamp = 1718000000123;
  // The comparison is on exact text, so it fixes the member order, the four-space indent and the
  // ".0" on whole floats.
  EXPECT_EQ(pack_general_info_to_json(zero),
            "{\n"
            "    \"power\": 0.0,\n"
            "    \"chargeStatus\": false,\n"
            "    \"gear\": 0,\n"
            "    \"speed\": 0.0,\n"
            "    \"steeringAngle\": 0.0,\n"
            "    \"motorTemp\": 0,\n"
            "    \"controllerTemp\": 0,\n"
            "    \"timestamp\": 1718000000123\n"
            "}");

  resetState();
  feed({{BMS1, {0, 0, 0, 0x61, 0xB5}},
        {MCU1, {0xE8, 0x03, 0, 0, 0, 0, 0, 0}},
        {MCU2, {0, 0, 0x41, 0x3A, 0x04}},
        {EPS, {0, 0, 0, 0x03, 0xE8, 0, 0}}});
  // Set after decoding, with a value too large for 32 bits, to show that the timestamp is written
  // at full width.
  info_report.timestamp = 4102444800000;
  // The speed has 17 significant digits because the float is printed as a double: the digits
  // describe the widened value, not the shortest text for a float. The angle is raw 0x03E8 = 1000,
  // and (1000 - 1024) / 7 is about -3.43.
  EXPECT_EQ(pack_general_info_to_json(info_report),
            "{\n"
            "    \"power\": 90.5,\n"
            "    \"chargeStatus\": true,\n"
            "    \"gear\": 1,\n"
            "    \"speed\": 1.7671500444412231,\n"
            "    \"steeringAngle\": -3.4285714626312256,\n"
            "    \"motorTemp\": 28,\n"
            "    \"controllerTemp\": 25,\n"
            "    \"timestamp\": 4102444800000\n"
            "}");
  // This test has no fixture, so it clears the globals itself.
  resetState();
}

TEST(StatusJson, NegativeTemperaturesAndWholeAngles)
{
  // The raw angle is centred on 1024 with 7 counts per degree: (1017 - 1024) / 7 = -1 and (1094 -
  // 1024) / 7 = 10.
  const std::vector<std::pair<uint16_t, std::string>> angles = {{1017, "-1.0"}, {1094, "10.0"}};
  for (const auto & [raw, text] : angles) {
    resetState();
    // The angle goes out high byte first, the reverse of the motor speed. The all-zero MCU2 frame
    // yields the lowest temperatures, -40 and -30.
    feed(
      {{MCU2, {0, 0, 0, 0, 0}},
       {EPS, {0, 0, 0, static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw & 0xFF), 0, 0}}});
    info_report.timestamp = -5;
    EXPECT_EQ(pack_general_info_to_json(info_report),
              "{\n"
              "    \"power\": 0.0,\n"
              "    \"chargeStatus\": false,\n"
              "    \"gear\": 0,\n"
              "    \"speed\": 0.0,\n"
              "    \"steeringAngle\": " +
                text +
                ",\n"
                "    \"motorTemp\": -30,\n"
                "    \"controllerTemp\": -40,\n"
                "    \"timestamp\": -5\n"
                "}");
  }
  resetState();
}

TEST(StatusJson, TimestampIsTruncatedSystemClockMilliseconds)
{
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t t = getCurrentTimestampMs();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // duration_cast drops the fraction on both bounds too, so a timestamp rounded up could exceed
  // the later reading.
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}
