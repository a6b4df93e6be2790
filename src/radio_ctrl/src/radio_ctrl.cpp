#include "radio_ctrl/radio_ctrl.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "korvane_priority/priority.hpp"
#include "nlohmann/json.hpp"
#include "radio_ctrl/radio_command.hpp"

using korvane_interfaces::msg::CanFrame;
using korvane_interfaces::msg::McCtrl;

namespace {

constexpr uint32_t kSteeringStatusId = 0x401;
constexpr std::size_t kSteeringStatusMinLength = 5;

// The library's own conversion of an out-of-range number is undefined or
// wraps, and it takes a boolean as 0 or 1: numbers are checked here instead,
// in double, before any conversion.
template <typename T>
[[noreturn]] void refuse(const char * key, const nlohmann::json & value, T lo, T hi)
{
  std::ostringstream msg;
  msg << key << " must be a number from " << lo << " to " << hi << ", got " << value.dump();
  throw std::out_of_range(msg.str());
}

// An integer setting: a fraction is dropped, then the value must lie in [lo, hi].
int32_t integer_setting(const nlohmann::json & value, const char * key, int32_t lo, int32_t hi)
{
  const double d = value.is_number() ? std::trunc(value.get<double>()) : std::nan("");
  if (!(d >= lo && d <= hi)) {
    refuse(key, value, lo, hi);
  }
  return static_cast<int32_t>(d);
}

// A setting the arithmetic takes as a float: it must have a float's range.
double float_setting(const nlohmann::json & value, const char * key)
{
  const float max = std::numeric_limits<float>::max();
  const double d = value.is_number() ? value.get<double>() : std::nan("");
  if (!(std::fabs(d) <= max)) {
    refuse(key, value, -max, max);
  }
  return d;
}

}  // namespace

bool load_config(RmoCtlConfig & config)
{
  try {
    const std::string path =
      ament_index_cpp::get_package_share_directory("radio_ctrl") + "/config/config.json";
    std::ifstream file(path);
    if (!file.is_open()) {
      std::cerr << "Failed to open config file: " << path << std::endl;
      return false;
    }
    nlohmann::json j;
    file >> j;
    config.serial_port = j.at("serial_port").get<std::string>();
    config.baudrate =
      integer_setting(j.at("baudrate"), "baudrate", 1, std::numeric_limits<int32_t>::max());
    // The limit of the 16-bit rpm field.
    config.mcu_rpm_max =
      integer_setting(j.at("rmoctl_para").at("mcu_rpm_max"), "rmoctl_para.mcu_rpm_max", 0,
                      std::numeric_limits<uint16_t>::max());
    config.eps_angle_max =
      float_setting(j.at("rmoctl_para").at("eps_angle_max"), "rmoctl_para.eps_angle_max");
    return true;
  } catch (const std::exception & e) {
    std::cerr << "Error parsing config: " << e.what() << std::endl;
    return false;
  }
}

SBUSNode::SBUSNode() : rclcpp::Node("sbus_node")
{
  if (load_config(radio_config_)) {
    std::cout << "Serial Port: " << radio_config_.serial_port << "\n"
              << "Baudrate: " << radio_config_.baudrate << "\n"
              << "MCU RPM Max: " << radio_config_.mcu_rpm_max << "\n"
              << "EPS Angle Max: " << radio_config_.eps_angle_max << "\n"
              << std::flush;
  }

  radio_mc_ctrl_pub_ = create_publisher<McCtrl>("radio_mc_ctrl", 10);
  can_data_sub_ = create_subscription<CanFrame>(
    "can_data", 10, [this](std::shared_ptr<CanFrame> msg) { can_callback(msg); });

  uart_handler_ = std::make_shared<UartHandler>(radio_config_.serial_port, radio_config_.baudrate);
  // A port whose baud rate was not read is left alone: a speed of 0 would
  // hang a real line up. Without a path the open fails and says so.
  const bool no_rate = !radio_config_.serial_port.empty() && radio_config_.baudrate <= 0;
  if (no_rate || !uart_handler_->open_serial()) {
    // Without a port the node only follows the measured angle; it never publishes.
    RCLCPP_ERROR(get_logger(), "Failed to open serial port!");
    return;
  }
  uart_handler_->start_reading();
  control_timer_ = create_wall_timer(std::chrono::milliseconds(20), [this]() { timer_callback(); });
}

SBUSNode::~SBUSNode()
{
  if (uart_handler_) {
    uart_handler_->stop_reading();
  }
}

void SBUSNode::timer_callback()
{
  // Taken once: the limits hold for the rest of the process.
  static const int32_t MCU_RPM_MAX = radio_config_.mcu_rpm_max;
  static const float EPS_ANGLE_MAX = radio_command::angle_limit(radio_config_.eps_angle_max);

  // True only for status 1; on failsafe (0) or a lost frame (-1) the tick ends without publishing.
  const bool data_valid = uart_handler_->get_data_safe();
  if (!data_valid) {
    RCLCPP_INFO(get_logger(), "Waiting for radio control data...");
    return;
  }

  radio_command::Sticks sticks{};
  sticks.steering = uart_handler_->get_channel_value(0);
  sticks.throttle = uart_handler_->get_channel_value(2);
  sticks.sweep = uart_handler_->get_channel_value(6);
  sticks.gear = uart_handler_->get_channel_value(7);

  // With limits 1000 rpm and 30 degrees, throttle 1392 gives 400 * 1000 / 800 = 500 rpm and
  // steering 1392 gives 15 degrees; from a measured 14 degrees the rate is 137.
  const McCtrl cmd =
    radio_command::make_command(sticks, {MCU_RPM_MAX, EPS_ANGLE_MAX}, current_angle_);
  radio_mc_ctrl_pub_->publish(cmd);
}

void SBUSNode::can_callback(std::shared_ptr<CanFrame> msg)
{
  if (msg->id != kSteeringStatusId || msg->dlc < kSteeringStatusMinLength ||
      msg->data.size() < kSteeringStatusMinLength) {
    return;
  }
  // Bytes 0x04 and 0x46 make 1094, and (1094 - 1024) / 7 is 10 degrees.
  current_angle_ = radio_command::measured_angle(msg->data[3], msg->data[4]);
}

int main(int argc, char ** argv)
{
  try {
    rclcpp::init(argc, argv);
  } catch (const std::exception & e) {
    // Bad or unsupported ROS arguments: one line and status 1, not an abort.
    RCLCPP_ERROR(rclcpp::get_logger("sbus_node"), "%s", e.what());
    return 1;
  }
  // The node's threads, the serial reader included, inherit it.
  korvane_priority::request_command_priority(korvane_priority::kRadioPriority,
                                             rclcpp::get_logger("sbus_node"));
  auto node = std::make_shared<SBUSNode>();
  rclcpp::spin(node);
  node.reset();  // stops the reader and closes the port
  rclcpp::shutdown();
  return 0;
}
