/*
 * Turns the latest control command into periodic CAN frames. Wall timers on the node run one task
 * per controller; a task copies the command from get_safe_control(), loads it into a global frame
 * object and passes the result to the driver. Two of the tasks send on every tick, the third sends
 * its motor frames on a change of the sweep flag. The timers hold the driver by reference, so it
 * must outlive them.
 */
#include "mc/timer_tasks.hpp"

#include <chrono>

#include "mc/can_struct.hpp"
#include "mc/control_cache.hpp"

using namespace std::chrono_literals;

void setupTimers(std::shared_ptr<rclcpp::Node> node, CANDriver & driver)
{
  // A wall timer runs only while someone holds it: these hold them for the process.
  static rclcpp::TimerBase::SharedPtr timer_mcu =
    node->create_wall_timer(50ms, [&driver]() { mcuTimerTask(driver); });
  static rclcpp::TimerBase::SharedPtr timer_eps =
    node->create_wall_timer(50ms, [&driver]() { epsTimerTask(driver); });
  static rclcpp::TimerBase::SharedPtr timer_vcu =
    node->create_wall_timer(100ms, [&driver]() { vcuTimerTask(driver); });
  RCLCPP_INFO(node->get_logger(), "[TIMER] All timers setup completed");
}

void mcuTimerTask(CANDriver & driver)
{
  const McCtrl cmd = get_safe_control();
  mcu_cmd.setEnabled(true);
  mcu_cmd.setGear(cmd.gear);
  mcu_cmd.setRPM(cmd.rpm);
  mcu_cmd.setBrake(cmd.brake != 0);
  driver.sendFrame(mcu_cmd.toFrame());
}

void epsTimerTask(CANDriver & driver)
{
  const McCtrl cmd = get_safe_control();
  eps_cmd.setCenterCmd(0);
  eps_cmd.setAngle(cmd.angle);
  eps_cmd.setAngularSpeed(cmd.angle_speed);
  // The check byte covers the bytes as they stand, so this must follow the setters; toFrame() does
  // not refresh it.
  eps_cmd.pack();
  driver.sendFrame(eps_cmd.toFrame());
}

void vcuTimerTask(CANDriver & driver)
{
  static bool vcu_initialized = false;
  static bool last_sweep_state = false;

  const McCtrl cmd = get_safe_control();
  if (!vcu_initialized) {
    // Sent once per process, written or not.
    vcu_enable_cmd.setCANEnable(true);
    driver.sendFrame(vcu_enable_cmd.toFrame());
    vcu_initialized = true;
    RCLCPP_INFO(rclcpp::get_logger("timer_tasks"), "[VCU] CAN control enabled");
  }
  // The remembered state starts as false, so a process that begins with sweep off sends no motor
  // frames until the first change.
  if (cmd.sweep == last_sweep_state) {
    return;
  }
  const int8_t level = cmd.sweep ? 100 : 0;
  // Byte 0 is a mode, not a level: the setter would cut 100 down to 2.
  vcu_motor1_cmd.setByte0(cmd.sweep ? 1 : 0);
  vcu_motor1_cmd.setByte1(level);
  vcu_motor1_cmd.setByte2(level);
  vcu_motor1_cmd.setByte3(level);
  vcu_motor1_cmd.setByte4(level);
  vcu_motor1_cmd.setByte5(level);
  vcu_motor1_cmd.setByte6(level);
  vcu_motor1_cmd.setByte7(level);
  driver.sendFrame(vcu_motor1_cmd.toFrame());

  vcu_motor2_cmd.setByte0(level);
  vcu_motor2_cmd.setByte1(level);
  vcu_motor2_cmd.setByte2(level);
  vcu_motor2_cmd.setByte3(level);
  vcu_motor2_cmd.setByte4(level);
  vcu_motor2_cmd.setByte5(level);
  vcu_motor2_cmd.setByte6(level);
  vcu_motor2_cmd.setByte7(level);
  driver.sendFrame(vcu_motor2_cmd.toFrame());

  RCLCPP_INFO(rclcpp::get_logger("timer_tasks"), "[VCU] Sweep mode %s",
              cmd.sweep ? "activated" : "deactivated");
  last_sweep_state = cmd.sweep;
}
