#include "radio_ctrl/radio_ctrl.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <iostream>

#include "ament_index_cpp/get_package_share_directory.hpp"
#include "korvane_priority/priority.hpp"
#include "nlohmann/json.hpp"
#include "radio_ctrl/radio_command.hpp"

using korvane_interfaces::msg::CanFrame;
using korvane_interfaces::msg::McCtrl;

namespace {

constexpr uint32_t kSteeringStatusId = 0x401;
constexpr std::size_t kSteeringStatusMinLength = 5;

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
    config.baudrate = j.at("baudrate").get<int32_t>();
    config.mcu_rpm_max = j.at("rmoctl_para").at("mcu_rpm_max").get<int32_t>();
    config.eps_angle_max = j.at("rmoctl_para").at("eps_angle_max").get<double>();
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
  if (!uart_handler_->open_serial()) {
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
  current_angle_ = radio_command::measured_angle(msg->data[3], msg->data[4]);
}

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  // The node's threads, the serial reader included, inherit it.
  korvane_priority::request_command_priority(korvane_priority::kRadioPriority,
                                             rclcpp::get_logger("sbus_node"));
  auto node = std::make_shared<SBUSNode>();
  rclcpp::spin(node);
  node.reset();  // stops the reader and closes the port
  rclcpp::shutdown();
  return 0;
}
