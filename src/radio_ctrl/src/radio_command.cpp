#include "radio_ctrl/radio_command.hpp"

#include <cmath>
#include <limits>

namespace {

// Seconds between two commands; divisor of the steering rate.
const float DELTA_T = 0.02f;
const float DEG_PER_SEC_TO_RPM = 0.16666667f;
const float GEAR_RATIO = 16.5f;

constexpr int32_t kCentre = 992;
constexpr float kCentreF = 992.0f;
constexpr float kHalfTravel = 800.0f;
constexpr int32_t kSwitchLow = 192;
constexpr int32_t kSwitchMid = 992;
constexpr int32_t kSwitchHigh = 1792;
constexpr uint16_t kRateMin = 120;
constexpr uint16_t kRateMax = 1500;

}  // namespace

namespace radio_command {

uint8_t gear_from_switch(uint16_t channel)
{
  switch (channel) {
    case kSwitchLow:
      return 2;
    case kSwitchMid:
      return 0;
    case kSwitchHigh:
      return 1;
    default:
      return 0;
  }
}

bool sweep_from_switch(uint16_t channel) { return channel == kSwitchLow; }

void throttle(uint16_t channel, int32_t rpm_max, uint8_t & brake, uint16_t & rpm)
{
  const int32_t t = static_cast<int32_t>(channel) - kCentre;
  if (t < 0) {
    brake = 1;
    rpm = 0;
    return;
  }
  brake = 0;
  // 64 bits: a large limit must not overflow. The limit may be anything the
  // configuration holds; the result is kept to 0..rpm_max and to the field.
  int64_t r = static_cast<int64_t>(t) * rpm_max / 800;
  if (r > rpm_max) {
    r = rpm_max;
  }
  if (r < 0) {
    r = 0;
  }
  if (r > std::numeric_limits<uint16_t>::max()) {
    r = std::numeric_limits<uint16_t>::max();
  }
  rpm = static_cast<uint16_t>(r);
}

float target_angle(uint16_t channel, float angle_max)
{
  return (static_cast<float>(channel) - kCentreF) / kHalfTravel * angle_max;
}

uint16_t steering_rate(float target, float current)
{
  const float difference = std::fabs(target - current);
  // The division is done in double on purpose; the divisor is then the float
  // 0.02 widened, 0.019999999552965164.
  const float deg_per_sec =
    static_cast<float>(static_cast<double>(difference) / static_cast<double>(DELTA_T));
  const float motor_rate = deg_per_sec * DEG_PER_SEC_TO_RPM * GEAR_RATIO;
  // Compared before the conversion, so that NaN and huge rates stay defined.
  if (!(motor_rate >= static_cast<float>(kRateMin))) {
    return kRateMin;
  }
  if (motor_rate > static_cast<float>(kRateMax)) {
    return kRateMax;
  }
  return static_cast<uint16_t>(motor_rate);
}

float measured_angle(uint8_t high, uint8_t low)
{
  const uint16_t raw = static_cast<uint16_t>(high << 8 | low);
  return static_cast<float>(raw - 1024) / 7.0f;
}

float angle_limit(double configured)
{
  if (!std::isfinite(configured) ||
      std::fabs(configured) > static_cast<double>(std::numeric_limits<float>::max())) {
    return 0.0f;
  }
  return static_cast<float>(configured);
}

korvane_interfaces::msg::McCtrl make_command(const Sticks & sticks, const Limits & limits,
                                             float current_angle)
{
  korvane_interfaces::msg::McCtrl cmd;
  cmd.brake = 0;
  cmd.gear = 0;
  cmd.rpm = 0;
  cmd.angle = 0.0f;
  cmd.angle_speed = 0;
  cmd.sweep = false;

  cmd.gear = gear_from_switch(sticks.gear);
  throttle(sticks.throttle, limits.rpm_max, cmd.brake, cmd.rpm);
  cmd.sweep = sweep_from_switch(sticks.sweep);
  cmd.angle = target_angle(sticks.steering, limits.angle_max);
  cmd.angle_speed = steering_rate(cmd.angle, current_angle);
  return cmd;
}

}  // namespace radio_command
