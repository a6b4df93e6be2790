// CAN bridge: the command on mc_ctrl drives the vehicle's controllers over
// SocketCAN, and every frame seen on the bus is republished on can_data.
#include <exception>
#include <memory>

#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_priority/priority.hpp"
#include "mc/can_driver.hpp"
#include "mc/can_utils.hpp"
#include "mc/control_cache.hpp"
#include "mc/get_config.hpp"
#include "mc/timer_tasks.hpp"
#include "rclcpp/rclcpp.hpp"

CANDriver canctl;

void mcCtrlCallback(std::shared_ptr<korvane_interfaces::msg::McCtrl> msg)
{
  control_cache.update(*msg);
}

int main(int argc, char ** argv)
{
  try {
    rclcpp::init(argc, argv);
  } catch (const std::exception & e) {
    // Bad or unsupported ROS arguments: one line and status 1, not an abort.
    RCLCPP_ERROR(rclcpp::get_logger("can_driver_node"), "%s", e.what());
    return 1;
  }
  // The executor's timers and the DDS threads that deliver mc_ctrl (started
  // with the node) come before the bus telemetry.
  korvane_priority::request_command_priority(korvane_priority::kBridgePriority,
                                             rclcpp::get_logger("can_driver_node"));
  auto node = rclcpp::Node::make_shared("can_driver_node");
  RCLCPP_INFO(node->get_logger(), "Starting mc package...");

  auto publisher = node->create_publisher<korvane_interfaces::msg::CanFrame>("can_data", 10);
  auto subscription =
    node->create_subscription<korvane_interfaces::msg::McCtrl>("mc_ctrl", 10, mcCtrlCallback);

  // On failure can_dev stays empty and the open below reports it.
  Config config;
  load_config(config);

  auto context = std::make_shared<CanHandlerContext>();
  context->node = node;
  context->publisher = publisher;
  // Declared after `context`, so destroyed before it: the receive thread, which
  // reads the record, is stopped on every way out of main, also when a stop
  // signal came before the shutdown hook below was installed.
  struct StopDriver
  {
    ~StopDriver() { canctl.close(); }
  } stop_driver;

  // Installed before open(): the receive thread reads it without a lock.
  canctl.setReceiveCallback(receiveHandler, context.get());
  bool opened = false;
  {
    // The receive thread that open() starts republishes the bus: below the timers.
    korvane_priority::TelemetryThreads telemetry;
    opened = canctl.open(config.can_dev);
  }
  if (!opened) {
    RCLCPP_ERROR(node->get_logger(), "Failed to open CAN interface: %s", config.can_dev.c_str());
    return -1;
  }

  setupTimers(node, canctl);
  rclcpp::on_shutdown([]() { canctl.close(); });

  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
