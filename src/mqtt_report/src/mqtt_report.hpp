// The status reporter node: decodes can_data and sends the status every
// 100 ms and the active faults every 500 ms to the MQTT broker.
#pragma once

#include <memory>
#include <string>

#include "get_config.hpp"
#include "korvane_interfaces/msg/can_frame.hpp"
#include "mqtt_client_wrapper.hpp"
#include "rclcpp/rclcpp.hpp"

class CanDataSubscriber : public rclcpp::Node
{
public:
  explicit CanDataSubscriber(const Config & cfg);

private:
  void topic_callback(const korvane_interfaces::msg::CanFrame::SharedPtr msg);
  void info_timer_callback();
  void fault_timer_callback();

  rclcpp::Subscription<korvane_interfaces::msg::CanFrame>::SharedPtr subscription;
  MQTTClientWrapper mqtt_client;
  std::string info_topic;
  std::string fault_topic;
  rclcpp::TimerBase::SharedPtr info_timer;
  rclcpp::TimerBase::SharedPtr fault_timer;
};
