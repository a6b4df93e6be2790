// Position reporter: keeps the latest RTK fix from `rtk_message` and sends it
// as position JSON to the MQTT broker, pausing 200 ms after each message.
#include <MQTTClient.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "gps_config.hpp"
#include "gps_payload.hpp"
#include "korvane_interfaces/msg/rtk.hpp"
#include "rclcpp/rclcpp.hpp"

GpsMes gps_mes;
std::mutex gps_mes_mutex;

// Set by main once ROS has shut down; the worker reads it at the start of
// every cycle.
std::atomic<bool> g_stop_requested{false};

class pub_gps_node : public rclcpp::Node
{
public:
  explicit pub_gps_node(const std::string & name) : rclcpp::Node(name)
  {
    RCLCPP_INFO(this->get_logger(), "%s 节点已启动.", name.c_str());
    rtk_sub_ = this->create_subscription<korvane_interfaces::msg::Rtk>(
      "rtk_message", rclcpp::QoS(rclcpp::KeepLast(10)),
      std::bind(&pub_gps_node::command_callback, this, std::placeholders::_1));
  }

  virtual ~pub_gps_node() = default;

  void command_callback(std::shared_ptr<korvane_interfaces::msg::Rtk> msg)
  {
    GpsMes fix;
    fix.lat = msg->lat;
    fix.lng = msg->lon;
    fix.course = msg->head;
    fix.mode = mode_from_quality(msg->p_quality);
    std::lock_guard<std::mutex> lock(gps_mes_mutex);
    gps_mes = fix;
  }

private:
  rclcpp::Subscription<korvane_interfaces::msg::Rtk>::SharedPtr rtk_sub_;
};

void * mqtt_pub_gps(void *)
{
  MQTTClient client;
  int rc = MQTTClient_create(&client, g_conf.server_uri.c_str(), g_conf.client_id.c_str(),
                             MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to create client, rc=" << rc << std::endl;
    return nullptr;
  }

  MQTTClient_connectOptions conn_opts = MQTTClient_connectOptions_initializer;
  conn_opts.keepAliveInterval = 20;
  conn_opts.cleansession = 1;
  // Always passed, so that empty credentials are sent as empty strings.
  conn_opts.username = g_conf.user.c_str();
  conn_opts.password = g_conf.password.c_str();

  rc = MQTTClient_connect(client, &conn_opts);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to connect, rc=" << rc << std::endl;
    MQTTClient_destroy(&client);
    return nullptr;
  }

  MQTTClient_message pubmsg = MQTTClient_message_initializer;
  pubmsg.qos = g_conf.qos;
  pubmsg.retained = 0;

  while (!g_stop_requested.load()) {
    GpsMes mes;
    {
      std::lock_guard<std::mutex> lock(gps_mes_mutex);
      mes = gps_mes;
    }
    std::string payload = position_json(mes, current_timestamp_ms());
    pubmsg.payload = payload.data();
    pubmsg.payloadlen = static_cast<int>(payload.size());

    MQTTClient_deliveryToken token = 0;
    rc = MQTTClient_publishMessage(client, g_conf.topic.c_str(), &pubmsg, &token);
    if (rc == MQTTCLIENT_SUCCESS) {
      std::cout << "[MQTT] Published to topic: " << g_conf.topic << "\n        msg: " << payload
                << std::endl;
      MQTTClient_waitForCompletion(client, token, static_cast<unsigned long>(g_conf.timeout_ms));
    } else {
      std::cerr << "[MQTT] publish failed, rc=" << rc << std::endl;
    }
    usleep(200000);
  }

  // An orderly goodbye, so that the broker does not see a dropped link.
  MQTTClient_disconnect(client, 0);
  MQTTClient_destroy(&client);
  return nullptr;
}

namespace {

// Runs mqtt_pub_gps for the lifetime of main's scope and joins it on every
// way out, so that it never outlives the globals it reads.
class Worker
{
public:
  Worker()
  {
    // Stop signals go to the main thread (and ROS's signal handling), never
    // to the worker, whose library calls would otherwise see EINTR.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    try {
      thread_ = std::thread(mqtt_pub_gps, nullptr);
    } catch (const std::system_error &) {
      // Without the worker the node still runs, just without MQTT.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  Worker(const Worker &) = delete;
  Worker & operator=(const Worker &) = delete;

  ~Worker() { stop(); }

  void stop()
  {
    g_stop_requested.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  std::thread thread_;
};

}  // namespace

int main(int argc, char ** argv)
{
  if (!load_config("config.json")) {
    return -1;
  }
  Worker worker;
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<pub_gps_node>("pub_gps_node"));
  rclcpp::shutdown();
  worker.stop();
  return 0;
}
