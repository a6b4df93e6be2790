// The command frames the bridge writes to the vehicle's controllers. Each holds
// exactly the frame's eight data bytes in bus order; setters write one signal
// each and leave the other bytes alone.
#pragma once

#include <cstdint>

#include "mc/can_driver.hpp"

// Motor controller, extended 0x0CF1051E: speed, enable, gear, brake.
struct can_MCU_cmd
{
  static constexpr uint32_t kId = 0x0CF1051E;
  uint8_t data[8];

  can_MCU_cmd();
  void setEnabled(bool enabled);
  void setGear(uint8_t gear);
  void setBrake(bool brake);
  void setRPM(uint16_t rpm);
  CANFrame toFrame() const;
};

// Steering unit, 0x469: angle, centre command, rate, check byte.
struct can_EPS_cmd
{
  static constexpr uint32_t kId = 0x469;
  uint8_t data[8];

  can_EPS_cmd();
  void setAngle(float angle);
  void setCenterCmd(uint8_t cmd);
  void setAngularSpeed(uint16_t rate);
  // Recomputes the check byte; call after the setters, before toFrame().
  void pack();
  CANFrame toFrame() const;
};

// Vehicle control unit, 0x210: CAN control enable.
struct can_VCU_enable_cmd
{
  static constexpr uint32_t kId = 0x210;
  int8_t data[8];

  void setCANEnable(bool enable);
  CANFrame toFrame() const;
};

// Vehicle control unit, 0x211: sweeping mode (0..2) and seven levels (0..100).
struct can_VCU_motor1_cmd
{
  static constexpr uint32_t kId = 0x211;
  int8_t data[8];

  void setByte0(int8_t v);
  void setByte1(int8_t v);
  void setByte2(int8_t v);
  void setByte3(int8_t v);
  void setByte4(int8_t v);
  void setByte5(int8_t v);
  void setByte6(int8_t v);
  void setByte7(int8_t v);
  CANFrame toFrame() const;
};

// Vehicle control unit, 0x212: eight levels (0..100).
struct can_VCU_motor2_cmd
{
  static constexpr uint32_t kId = 0x212;
  int8_t data[8];

  void setByte0(int8_t v);
  void setByte1(int8_t v);
  void setByte2(int8_t v);
  void setByte3(int8_t v);
  void setByte4(int8_t v);
  void setByte5(int8_t v);
  void setByte6(int8_t v);
  void setByte7(int8_t v);
  CANFrame toFrame() const;
};

static_assert(sizeof(can_MCU_cmd) == 8, "payload only");
static_assert(sizeof(can_EPS_cmd) == 8, "payload only");
static_assert(sizeof(can_VCU_enable_cmd) == 8, "payload only");
static_assert(sizeof(can_VCU_motor1_cmd) == 8, "payload only");
static_assert(sizeof(can_VCU_motor2_cmd) == 8, "payload only");

extern can_MCU_cmd mcu_cmd;
extern can_EPS_cmd eps_cmd;
extern can_VCU_enable_cmd vcu_enable_cmd;
extern can_VCU_motor1_cmd vcu_motor1_cmd;
extern can_VCU_motor2_cmd vcu_motor2_cmd;
