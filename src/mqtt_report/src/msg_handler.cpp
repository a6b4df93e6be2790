/*
 * Picks a decoder by frame identifier and writes the result into two shared places: measurements
 * go to the status record, faults to the active set and the catalogue's levels. Fault decoders
 * work from the complete state in a frame, so a fault ends when a later frame no longer carries
 * it. Each decoder indexes the data without checking, relying on the length test made in
 * Msg_Handler.
 */
#include "msg_handler.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "fault_codes.hpp"

GeneralMsg info_report{};

namespace {

constexpr uint32_t kBmsStatusId = 0x1821E5F1;
constexpr uint32_t kBmsFaultId = 0x1825E5F1;
constexpr uint32_t kMcuStatus1Id = 0x0CF11E05;
constexpr uint32_t kMcuStatus2Id = 0x0CF11F05;
constexpr uint32_t kEpsStatusId = 0x401;
constexpr uint32_t kVcuFault1Id = 0x216;
constexpr uint32_t kVcuFault2Id = 0x217;

using Bytes = std::vector<uint8_t>;

// Lowest byte first: 01 02 00 00 gives 0x0201, or 513. The caller must ensure at + 4 bytes.
// Widening before the shift keeps a byte of 0x80 or more out of the sign bit of an int.
uint32_t le32(const Bytes & d, std::size_t at)
{
  return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
         static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Both ends are included. Codes that are not active are skipped without effect, and levels stay as
// they were.
void removeRange(int first, int last)
{
  for (int code = first; code <= last; ++code) {
    vehicle_error_code.removeErrorCode(code);
  }
}

void decodeBmsStatus(const Bytes & d)
{
  // Half-unit steps: a byte of 200 gives 100.0.
  info_report.power = static_cast<float>(d[4]) * 0.5f;
  info_report.chargeStatus = d[3] == 0x61;
}

void decodeBmsFaults(const Bytes & d)
{
  // Each field sets or clears its own code; there is no clearing pass.
  for (int i = 0; i < 28; ++i) {
    // Four 2-bit fields per byte, highest bits first, starting at byte 1. For i = 5 this is byte 2
    // shifted by 4, giving code 1006; i = 27 ends in byte 7, hence the 8-byte minimum. The value 1
    // to 3 becomes the level.
    const int v = (d[1 + i / 4] >> ((3 - i % 4) * 2)) & 3;
    const int code = 1001 + i;
    if (v != 0) {
      vehicle_error_code.addErrorCode(code);
      updateFaultLevel(code, v);
    } else {
      vehicle_error_code.removeErrorCode(code);
    }
  }
}

void decodeMcuStatus1(const Bytes & d)
{
  const uint16_t rpm = static_cast<uint16_t>(d[0] | d[1] << 8);
  const float r = static_cast<float>(rpm);
  // The mixed float/double evaluation is what the vehicle's telemetry has
  // always reported; keep it bit for bit. 32: gear reduction, 0.3 m: wheel.
  const float perMinute = r * 60.0f;
  const float reduction = 32.0f * 1000.0f;
  // 3.1416 times 0.3 is the distance per wheel turn, and 1000 converts metres to kilometres. At
  // 3200 rpm the result is about 5.65 km/h.
  const double kmh = static_cast<double>(perMinute) * 3.1416 * static_cast<double>(0.3f) /
                     static_cast<double>(reduction);
  info_report.speed = static_cast<float>(kmh);

  const uint16_t w = static_cast<uint16_t>(d[6] | d[7] << 8);
  // Cleared first because the loop only adds. A word of 0x0009 then leaves exactly 1101 and 1104
  // of this range.
  removeRange(1101, 1116);
  for (int n = 0; n < 16; ++n) {
    const int code = 1101 + n;
    // Bits 12 to 15 have no catalogue entry and must stay out of the set.
    if ((w >> n & 1) != 0 && faultMap.count(code) != 0) {
      vehicle_error_code.addErrorCode(code);
      updateFaultLevel(code, 1);
    }
  }
}

void decodeMcuStatus2(const Bytes & d)
{
  // The two offsets differ: a byte of 65 means 25 here but 35 for the motor below.
  info_report.controllerTemp = static_cast<int>(d[2]) - 40;
  info_report.motorTemp = static_cast<int>(d[3]) - 30;
  info_report.gear = (d[4] >> 2) & 3;
}

void decodeEpsStatus(const Bytes & d)
{
  // High byte first, unlike the words in the MCU frames. 1024 is the zero position, so 1094 gives
  // 10.0 and smaller values give negative angles.
  const uint16_t raw = static_cast<uint16_t>(d[3] << 8 | d[4]);
  info_report.steeringAngle = static_cast<float>(static_cast<int>(raw) - 1024) / 7.0f;

  removeRange(1201, 1218);
  // Each of the two bytes can raise one fault, and equal bytes raise it once. A byte missing from
  // the table raises nothing; 0x12 is at index 2 and raises 1203.
  for (const uint8_t errorByte : {d[2], d[6]}) {
    for (int i = 0; i < 18; ++i) {
      if (epsErrorCode[i] == errorByte) {
        vehicle_error_code.addErrorCode(1201 + i);
        break;
      }
    }
  }
}

// Only adds, so the caller clears the range first. It does not consult the catalogue either: every
// code from firstCode to firstCode + bits - 1 needs an entry, and bits must not exceed 32.
void addBits(uint32_t word, int bits, int firstCode)
{
  for (int i = 0; i < bits; ++i) {
    if ((word >> i & 1u) != 0) {
      vehicle_error_code.addErrorCode(firstCode + i);
    }
  }
}

void decodeVcuFaults1(const Bytes & d)
{
  const uint32_t low = le32(d, 0);
  const uint32_t high = le32(d, 4);
  removeRange(1701, 1764);
  addBits(low, 32, 1701);
  // Bit 0 of the second word continues at 1701 + 32 = 1733.
  addBits(high, 32, 1733);
}

void decodeVcuFaults2(const Bytes & d)
{
  const uint32_t low = le32(d, 0);
  const uint32_t high = le32(d, 4);
  removeRange(1765, 1814);
  addBits(low, 32, 1765);
  addBits(high, 18, 1797);  // bits 18 to 31 carry no fault
}

}  // namespace

void Msg_Handler(std::shared_ptr<korvane_interfaces::msg::CanFrame> msg)
{
  if (!msg) {
    return;
  }
  const Bytes & d = msg->data;
  // A frame shorter than its layout is dropped whole rather than half decoded:
  // a partial fault frame would clear codes it does not carry.
  const auto has = [&d](std::size_t n) { return d.size() >= n; };
  // Each minimum is the highest index its decoder reads plus one, so a decoder that reads a
  // further byte needs a larger one. Extra bytes are ignored.
  switch (msg->id) {
    case kBmsStatusId:
      if (has(5)) {
        decodeBmsStatus(d);
      }
      break;
    case kBmsFaultId:
      if (has(8)) {
        decodeBmsFaults(d);
      }
      break;
    case kMcuStatus1Id:
      if (has(8)) {
        decodeMcuStatus1(d);
      }
      break;
    case kMcuStatus2Id:
      if (has(5)) {
        decodeMcuStatus2(d);
      }
      break;
    case kEpsStatusId:
      if (has(7)) {
        decodeEpsStatus(d);
      }
      break;
    case kVcuFault1Id:
      if (has(8)) {
        decodeVcuFaults1(d);
      }
      break;
    case kVcuFault2Id:
      if (has(8)) {
        decodeVcuFaults2(d);
      }
      break;
    default:
      break;
  }
}

std::string pack_general_info_to_json(const GeneralMsg & msg)
{
  nlohmann::ordered_json j;
  // Widening a float shows its binary rounding in the text: 0.1f would be written as
  // 0.10000000149011612.
  j["power"] = static_cast<double>(msg.power);
  j["chargeStatus"] = msg.chargeStatus;
  j["gear"] = msg.gear;
  j["speed"] = static_cast<double>(msg.speed);
  j["steeringAngle"] = static_cast<double>(msg.steeringAngle);
  j["motorTemp"] = msg.motorTemp;
  j["controllerTemp"] = msg.controllerTemp;
  j["timestamp"] = msg.timestamp;
  return j.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// The system clock can be adjusted, so later calls may return smaller values.
int64_t getCurrentTimestampMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
