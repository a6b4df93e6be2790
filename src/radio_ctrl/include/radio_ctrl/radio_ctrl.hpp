// The radio receiver node: SBUS sticks and switches to motion commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "radio_ctrl/uart_handler.hpp"
#include "rclcpp/rclcpp.hpp"

struct RmoCtlConfig
{
  std::string serial_port;
  int32_t baudrate = 0;
  int32_t mcu_rpm_max = 0;
  double eps_angle_max = 0.0;
};

// Reads config/config.json of this package's share directory. Fields read
// before a failure keep their new values; a failure is one line on stderr.
// A number that does not fit its field (baud rate 1 to 2^31-1, rpm limit 0 to
// 65535, angle limit within float range; fractions of the integers dropped)
// is a failure naming its key, and the field keeps its initial value.
bool load_config(RmoCtlConfig & config);

class SBUSNode : public rclcpp::Node
{
public:
  SBUSNode();
  ~SBUSNode() override;

  void timer_callback();
  void can_callback(std::shared_ptr<korvane_interfaces::msg::CanFrame> msg);

private:
  rclcpp::Publisher<korvane_interfaces::msg::McCtrl>::SharedPtr radio_mc_ctrl_pub_;
  rclcpp::Subscription<korvane_interfaces::msg::CanFrame>::SharedPtr can_data_sub_;
  rclcpp::TimerBase::SharedPtr control_timer_;  // empty while the port failed
  std::shared_ptr<UartHandler> uart_handler_;
  float current_angle_ = 0.0f;
  RmoCtlConfig radio_config_;
};
