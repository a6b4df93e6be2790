// Peer program for the cross-process tests: echoes builtin_interfaces/Time messages from
// one topic to another until it is told to stop.
#include <cstdio>
#include <memory>
#include <string>

#include "builtin_interfaces/msg/time.hpp"
#include "rclcpp/rclcpp.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  const auto args = rclcpp::remove_ros_arguments(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: rclcpp_test_peer IN_TOPIC OUT_TOPIC [--ros-args ...]\n");
    return 2;
  }
  auto node = rclcpp::Node::make_shared("test_peer");
  auto pub = node->create_publisher<builtin_interfaces::msg::Time>(args[2], 10);
  auto sub = node->create_subscription<builtin_interfaces::msg::Time>(
    args[1], 10,
    [&pub](std::shared_ptr<builtin_interfaces::msg::Time> msg) { pub->publish(*msg); });
  rclcpp::on_shutdown([] {
    std::printf("shutdown hook ran\n");
    std::fflush(stdout);
  });
  RCLCPP_INFO(node->get_logger(), "ready");
  rclcpp::spin(node);
  std::printf("spin returned\n");
  std::fflush(stdout);
  rclcpp::shutdown();
  return 0;
}
