// The simulated controllers: a traction motor whose speed follows the commanded
// rpm, a steering unit whose angle moves toward the commanded angle at the
// commanded rate, a battery, and a set of injected faults.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vehicle_sim/frames.hpp"

namespace vehicle_sim {

struct ModelParams
{
  double motor_ramp_rpm_per_s = 5000.0;  // how fast the motor follows its demand
  double steer_scale = 1.0;              // < 1 slows the steering unit down
};

class VehicleModel
{
public:
  explicit VehicleModel(ModelParams p = {}) : p_(p) {}

  // Takes one frame off the bus; true when it was a command frame.
  bool on_frame(const CanMsg & m);

  // Advances the motor and the steering by dt seconds.
  void step(double dt_s);

  // The controllers' frames for the current state.
  CanMsg bms_status_frame() const { return bms_status(power, charging); }
  CanMsg bms_faults_frame() const { return bms_faults(faults); }
  CanMsg mcu_status1_frame() const { return mcu_status1(motor_rpm(), faults); }
  CanMsg mcu_status2_frame() const { return mcu_status2(controller_temp, motor_temp, gear()); }
  CanMsg eps_status_frame() const { return eps_status(angle_raw(), faults); }
  CanMsg vcu_faults1_frame() const { return vcu_faults1(faults); }
  CanMsg vcu_faults2_frame() const { return vcu_faults2(faults); }

  uint16_t motor_rpm() const;
  uint16_t angle_raw() const;
  uint8_t gear() const { return mcu_ ? mcu_->gear : 0; }
  bool sweeping() const { return sweep_; }
  bool vcu_enabled() const { return vcu_enabled_; }
  const std::optional<McuCommand> & mcu_command() const { return mcu_; }
  const std::optional<EpsCommand> & eps_command() const { return eps_; }

  // Freely settable state.
  float power = 80.0f;
  bool charging = false;
  int controller_temp = 25;
  int motor_temp = 28;
  FaultSet faults;

private:
  double rpm_target() const;

  ModelParams p_;
  std::optional<McuCommand> mcu_;
  std::optional<EpsCommand> eps_;
  bool sweep_ = false;
  bool vcu_enabled_ = false;
  double rpm_ = 0.0;
  double angle_raw_ = 1024.0;  // straight ahead
};

// Steering speed in raw angle units per second for a rate byte of the
// steering command (the rate byte is the commanded motor rate / 6, and the
// commanded motor rate is deg/s x 16.5 / 6).
double steer_raw_per_s(uint8_t rate_byte);

}  // namespace vehicle_sim
