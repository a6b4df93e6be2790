// Byte layouts the simulated vehicle speaks: the SBUS frames its transmitter
// writes, the command frames the CAN bridge sends to the controllers, and the
// status and fault frames the controllers answer with. Pure functions only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace vehicle_sim {

// One classic CAN frame, identifier without flag bits.
struct CanMsg
{
  uint32_t id = 0;
  bool extended = false;
  uint8_t dlc = 0;
  std::array<uint8_t, 8> data{};
};

bool operator==(const CanMsg & a, const CanMsg & b);

// Identifiers of the frames on the vehicle's bus.
namespace id {
constexpr uint32_t kMcuCmd = 0x0CF1051E;  // extended
constexpr uint32_t kEpsCmd = 0x469;
constexpr uint32_t kVcuEnable = 0x210;
constexpr uint32_t kVcuMotor1 = 0x211;
constexpr uint32_t kVcuMotor2 = 0x212;
constexpr uint32_t kBmsStatus = 0x1821E5F1;   // extended
constexpr uint32_t kBmsFaults = 0x1825E5F1;   // extended
constexpr uint32_t kMcuStatus1 = 0x0CF11E05;  // extended
constexpr uint32_t kMcuStatus2 = 0x0CF11F05;  // extended
constexpr uint32_t kEpsStatus = 0x401;
constexpr uint32_t kVcuFaults1 = 0x216;
constexpr uint32_t kVcuFaults2 = 0x217;
}  // namespace id

// ---- SBUS ----------------------------------------------------------------

constexpr std::size_t kSbusFrameSize = 25;
constexpr uint8_t kSbusFrameLost = 0x04;
constexpr uint8_t kSbusFailsafe = 0x08;
using SbusChannels = std::array<uint16_t, 16>;

// 0x0F, 16 channels of 11 bits packed LSB first, flags, 0x00. Channel values
// are masked to 11 bits.
std::array<uint8_t, kSbusFrameSize> encode_sbus(const SbusChannels & ch, uint8_t flags);

// ---- command frames (bridge -> controllers) -------------------------------

struct McuCommand
{
  uint16_t rpm = 0;
  bool enabled = false;
  uint8_t gear = 0;
  bool brake = false;
};

struct EpsCommand
{
  int16_t angle_raw = 0;  // angle x 7 + 1024
  uint8_t center = 0;
  uint8_t rate = 0;  // rate byte: commanded rate / 6, 20..250
  bool check_ok = false;
};

std::optional<McuCommand> decode_mcu_command(const CanMsg & m);
std::optional<EpsCommand> decode_eps_command(const CanMsg & m);
// 0x210: CAN control enable byte. 0x211: sweeping mode byte (1 on, 0 off).
std::optional<bool> decode_vcu_enable(const CanMsg & m);
std::optional<bool> decode_vcu_sweep(const CanMsg & m);

// ---- status and fault frames (controllers -> bus) -------------------------

// Active fault codes and their levels (the level matters for BMS codes only,
// 1..3; other codes are either present or not).
using FaultSet = std::map<int, int>;

// True for the codes a controller of this vehicle can raise.
bool is_known_fault(int code);

// The steering unit's error byte for EPS fault code 1201..1218, 0 otherwise.
uint8_t eps_error_byte(int code);

CanMsg bms_status(float power, bool charging);
CanMsg bms_faults(const FaultSet & faults);
CanMsg mcu_status1(uint16_t motor_rpm, const FaultSet & faults);
CanMsg mcu_status2(int controller_temp, int motor_temp, uint8_t gear);
// Error bytes 2 and 6 carry the two lowest active EPS codes.
CanMsg eps_status(uint16_t angle_raw, const FaultSet & faults);
CanMsg vcu_faults1(const FaultSet & faults);
CanMsg vcu_faults2(const FaultSet & faults);

// Steering-angle scale of the steering unit.
inline float angle_from_raw(int raw) { return static_cast<float>(raw - 1024) / 7.0f; }

}  // namespace vehicle_sim
