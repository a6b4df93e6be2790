/*
 * Keeps the latest commands and moves motor speed and steering angle toward them. on_frame only
 * stores what a frame demands; nothing moves until step is called with the elapsed seconds. The
 * getters round the fractional state to whole units for the status frames.
 */
#include "vehicle_sim/model.hpp"

#include <algorithm>
#include <cmath>

namespace vehicle_sim {

namespace {

double approach(double value, double target, double max_step)
{
  if (value < target) {
    // The min and max stop the value at the target, so it cannot overshoot and swing around it.
    return std::min(target, value + max_step);
  }
  return std::max(target, value - max_step);
}

}  // namespace

double steer_raw_per_s(uint8_t rate_byte)
{
  // Rate byte 11 gives 24 deg/s, and at 7 raw units per degree 168 units/s.
  const double deg_per_s = rate_byte * 6.0 * 6.0 / 16.5;
  return deg_per_s * 7.0;
}

bool VehicleModel::on_frame(const CanMsg & m)
{
  if (auto c = decode_mcu_command(m)) {
    mcu_ = *c;
    return true;
  }
  if (auto c = decode_eps_command(m)) {
    if (c->check_ok) {  // a real steering unit drops frames with a bad check byte
      eps_ = *c;
    }
    return true;
  }
  // Tests whether the frame matched, not the value in it; a decoded false must still be stored.
  if (auto on = decode_vcu_enable(m)) {
    vcu_enabled_ = *on;
    return true;
  }
  if (auto on = decode_vcu_sweep(m)) {
    sweep_ = *on;
    return true;
  }
  // Recognised as a command, but it changes nothing in the model.
  return m.id == id::kVcuMotor2 && !m.extended;
}

double VehicleModel::rpm_target() const
{
  if (!mcu_ || !mcu_->enabled || mcu_->brake || mcu_->gear == 0) {
    return 0.0;
  }
  return std::min<double>(mcu_->rpm, 6000.0);
}

void VehicleModel::step(double dt_s)
{
  if (dt_s <= 0.0) {
    return;
  }
  rpm_ = approach(rpm_, rpm_target(), p_.motor_ramp_rpm_per_s * dt_s);
  // Until a steering command with a good check byte arrives, the angle stays at its start value.
  if (eps_) {
    const double target = std::clamp<double>(eps_->angle_raw, 0.0, 65535.0);
    angle_raw_ = approach(angle_raw_, target, steer_raw_per_s(eps_->rate) * p_.steer_scale * dt_s);
  }
}

uint16_t VehicleModel::motor_rpm() const { return static_cast<uint16_t>(std::lround(rpm_)); }

uint16_t VehicleModel::angle_raw() const
{
  return static_cast<uint16_t>(std::clamp<long>(std::lround(angle_raw_), 0, 65535));
}

}  // namespace vehicle_sim
