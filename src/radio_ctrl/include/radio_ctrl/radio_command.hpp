// Turning the transmitter's sticks and switches into a motion command.
#pragma once

#include <cstdint>

#include "korvane_interfaces/msg/mc_ctrl.hpp"

namespace radio_command {

// Raw values (0 to 2047) of the four channels the node uses.
struct Sticks
{
  uint16_t steering;  // channel 0
  uint16_t throttle;  // channel 2
  uint16_t sweep;     // channel 6, a switch
  uint16_t gear;      // channel 7, a switch
};

// Limits of the vehicle at hand, from the configuration.
struct Limits
{
  int32_t rpm_max;  // rpm at full forward deflection, and its upper limit
  float angle_max;  // steering angle in degrees at full deflection
};

uint8_t gear_from_switch(uint16_t channel);
bool sweep_from_switch(uint16_t channel);
// Below centre: brake, no speed. From centre up: speed scaled to rpm_max.
void throttle(uint16_t channel, int32_t rpm_max, uint8_t & brake, uint16_t & rpm);
// Not limited: the stick's end points go beyond angle_max.
float target_angle(uint16_t channel, float angle_max);
// Commanded steering rate for moving from `current` to `target` degrees in
// one 20 ms period, 120 to 1500.
uint16_t steering_rate(float target, float current);
// Measured angle in degrees from data bytes 3 (high) and 4 (low) of the
// steering unit's status frame.
float measured_angle(uint8_t high, uint8_t low);

// The configured maximum angle as the float the arithmetic uses. A value
// that is not finite or beyond float range gives 0: wheels kept straight.
float angle_limit(double configured);

korvane_interfaces::msg::McCtrl make_command(const Sticks & sticks, const Limits & limits,
                                             float current_angle);

}  // namespace radio_command
