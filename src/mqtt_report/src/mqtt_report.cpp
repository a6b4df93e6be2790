/*
 * Connects the decoder to the broker: each incoming frame updates the shared status record and
 * active-fault set, and two timers turn that state into MQTT messages. Frames and messages are
 * decoupled, so a timer sends the latest state whether or not a new frame has arrived.
 */
#include "mqtt_report.hpp"

#include <chrono>
#include <functional>

#include "fault_codes.hpp"
#include "msg_handler.hpp"

using namespace std::chrono_literals;

CanDataSubscriber::CanDataSubscriber(const Config & cfg)
  : rclcpp::Node("can_data_subscriber"),
    subscription(),
    mqtt_client(make_server_uri(cfg), generate_mqtt_client_id(), cfg.username, cfg.password),
    info_topic(cfg.info_topic),
    fault_topic(cfg.fault_topic)
{
  // One attempt only: the node decodes and keeps trying to publish without MQTT.
  if (!mqtt_client.connect()) {
    RCLCPP_ERROR(get_logger(), "Failed to connect to MQTT server");
  }
  subscription = create_subscription<korvane_interfaces::msg::CanFrame>(
    "can_data", rclcpp::QoS(rclcpp::KeepLast(10)),
    std::bind(&CanDataSubscriber::topic_callback, this, std::placeholders::_1));
  info_timer = create_wall_timer(100ms, std::bind(&CanDataSubscriber::info_timer_callback, this));
  fault_timer = create_wall_timer(500ms, std::bind(&CanDataSubscriber::fault_timer_callback, this));
}

void CanDataSubscriber::topic_callback(const korvane_interfaces::msg::CanFrame::SharedPtr msg)
{
  Msg_Handler(msg);
}

void CanDataSubscriber::info_timer_callback()
{
  // Stamped just before packing, so the time is that of sending and not that of the last decoded
  // frame.
  info_report.timestamp = getCurrentTimestampMs();
  const std::string json = pack_general_info_to_json(info_report);
  // Quality of service 1 means at least once, so a receiver may see the same message twice.
  mqtt_client.publish(info_topic, json, 1, false);
}

void CanDataSubscriber::fault_timer_callback()
{
  // Every code in the set has a catalogue entry and the vehicle id came
  // through the JSON parser, so generateFaultJson cannot throw here.
  for (const int code : vehicle_error_code.getAllErrorCodes()) {
    // Each code gets its own time, as the publish before it may have waited.
    const std::string json = generateFaultJson(code, config.vid, getCurrentTimestampMs());
    mqtt_client.publish(fault_topic, json, 1, false);
  }
}

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  // Must precede the node, whose constructor already connects with these settings.
  if (!load_config(config)) {
    RCLCPP_ERROR(rclcpp::get_logger("main"), "Failed to load MQTT config.");
    return 1;
  }
  auto node = std::make_shared<CanDataSubscriber>(config);
  RCLCPP_INFO(node->get_logger(), "info_topic : %s", config.info_topic.c_str());
  RCLCPP_INFO(node->get_logger(), "fault_topic : %s", config.fault_topic.c_str());
  RCLCPP_INFO(node->get_logger(), "MqttReport node started.");
  // Runs the callbacks one at a time on this thread. That lets the fault timer iterate the set
  // that Msg_Handler changes without a lock.
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
