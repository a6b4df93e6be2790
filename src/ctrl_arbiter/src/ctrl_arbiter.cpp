// Command arbiter: every 20 ms forwards the last command of the highest-priority
// source that is still fresh (radio, then autonomous, then remote) to /mc_ctrl,
// or the safe command when none is.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_priority/priority.hpp"
#include "rclcpp/rclcpp.hpp"

using korvane_interfaces::msg::McCtrl;
using namespace std::chrono_literals;

class ArbitrationNode : public rclcpp::Node
{
public:
  ArbitrationNode();
  ~ArbitrationNode() override;

  void arbitrateAndPublish();

private:
  rclcpp::Publisher<McCtrl>::SharedPtr mc_ctrl_pub_;
  rclcpp::Subscription<McCtrl>::SharedPtr radio_sub_;
  rclcpp::Subscription<McCtrl>::SharedPtr remote_sub_;
  rclcpp::Subscription<McCtrl>::SharedPtr auto_sub_;
  rclcpp::TimerBase::SharedPtr arbitration_timer_;

  McCtrl last_radio_msg_;
  McCtrl last_remote_msg_;
  McCtrl last_auto_msg_;

  rclcpp::Time last_radio_time_;
  rclcpp::Time last_remote_time_;
  rclcpp::Time last_auto_time_;

  bool radio_received_ = false;
  bool remote_received_ = false;
  bool auto_received_ = false;

  // Only the executor thread touches the state, but keep it guarded so that a
  // multi-threaded executor would not change its meaning.
  std::mutex data_mutex_;

  int32_t timeout_ms_ = 200;
};

ArbitrationNode::ArbitrationNode() : rclcpp::Node("control_arbitrator")
{
  mc_ctrl_pub_ = create_publisher<McCtrl>("/mc_ctrl", rclcpp::QoS(10));

  radio_sub_ = create_subscription<McCtrl>("/radio_mc_ctrl", rclcpp::QoS(10),
                                           [this](std::shared_ptr<McCtrl> msg) {
                                             std::lock_guard<std::mutex> lock(data_mutex_);
                                             last_radio_msg_ = *msg;
                                             last_radio_time_ = now();
                                             radio_received_ = true;
                                           });
  remote_sub_ = create_subscription<McCtrl>("/remote_mc_ctrl", rclcpp::QoS(10),
                                            [this](std::shared_ptr<McCtrl> msg) {
                                              std::lock_guard<std::mutex> lock(data_mutex_);
                                              last_remote_msg_ = *msg;
                                              last_remote_time_ = now();
                                              remote_received_ = true;
                                            });
  auto_sub_ = create_subscription<McCtrl>("/auto_mc_ctrl", rclcpp::QoS(10),
                                          [this](std::shared_ptr<McCtrl> msg) {
                                            std::lock_guard<std::mutex> lock(data_mutex_);
                                            last_auto_msg_ = *msg;
                                            last_auto_time_ = now();
                                            auto_received_ = true;
                                          });

  arbitration_timer_ = create_wall_timer(20ms, [this]() { arbitrateAndPublish(); });

  RCLCPP_INFO(get_logger(), "ArbitrationNode started, waiting for control sources...");
}

ArbitrationNode::~ArbitrationNode() = default;

void ArbitrationNode::arbitrateAndPublish()
{
  std::lock_guard<std::mutex> lock(data_mutex_);
  const rclcpp::Time now = this->now();
  const int64_t limit_ns = static_cast<int64_t>(timeout_ms_ * 1000000);

  // An age is only meaningful once a source has delivered: before that its
  // stored time is a zero of another clock type.
  if (radio_received_ && (now - last_radio_time_).nanoseconds() < limit_ns) {
    mc_ctrl_pub_->publish(last_radio_msg_);
    RCLCPP_INFO_THROTTLE(get_logger(), *get_clock(), 2000, "[ARBITER] Using RADIO control");
    return;
  }
  if (auto_received_ && (now - last_auto_time_).nanoseconds() < limit_ns) {
    mc_ctrl_pub_->publish(last_auto_msg_);
    RCLCPP_INFO_THROTTLE(get_logger(), *get_clock(), 2000, "[ARBITER] Using AUTO control");
    return;
  }
  if (remote_received_ && (now - last_remote_time_).nanoseconds() < limit_ns) {
    mc_ctrl_pub_->publish(last_remote_msg_);
    RCLCPP_INFO_THROTTLE(get_logger(), *get_clock(), 2000, "[ARBITER] Using REMOTE control");
    return;
  }

  McCtrl safe;
  safe.brake = 1;
  safe.gear = 0;
  safe.rpm = 0;
  safe.angle = 0.0f;
  safe.angle_speed = 120;
  safe.sweep = false;
  mc_ctrl_pub_->publish(safe);
  RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 1000,
                       "[ARBITER] All sources timeout, publishing FAILSAFE control");
}

int main(int argc, char ** argv)
{
  std::shared_ptr<ArbitrationNode> node;
  int status = 0;
  try {
    rclcpp::init(argc, argv);
    korvane_priority::request_command_priority(korvane_priority::kArbiterPriority,
                                               rclcpp::get_logger("control_arbitrator"));
    node = std::make_shared<ArbitrationNode>();
    rclcpp::spin(node);
  } catch (const std::exception & e) {
    // The client library throws on bad ROS arguments and when the middleware
    // refuses a topic or a publication. Report and end: the CAN bridge falls
    // back to the safe command by itself once /mc_ctrl goes quiet.
    RCLCPP_ERROR(rclcpp::get_logger("control_arbitrator"), "[ARBITER] %s", e.what());
    status = 1;
  }
  rclcpp::shutdown();
  return status;  // the node goes after shutdown, with `node`
}
