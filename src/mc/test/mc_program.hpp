// Test side of the CAN bridge program: the program as a child process with its
// own configuration, and a ROS peer that publishes mc_ctrl and hears can_data.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_prefix.hpp"
#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

namespace mc_test {

using namespace std::chrono_literals;
using korvane_interfaces::msg::CanFrame;
using korvane_interfaces::msg::McCtrl;

inline std::string domain_id() { return std::to_string(korvane_testing::test_domain_id()); }

// The mc program (path given by the build) on the configuration of `prefix`.
class McProgram
{
public:
  explicit McProgram(const ConfigPrefix & prefix, korvane_testing::Process::Env extra = {})
    : proc_({MC_PROGRAM}, with(std::move(extra), {{"AMENT_PREFIX_PATH", prefix.ament_prefix_path()},
                                                  {"ROS_DOMAIN_ID", domain_id()},
                                                  {"RCUTILS_COLORIZED_OUTPUT", "0"},
                                                  {"RCUTILS_LOGGING_BUFFERED_STREAM", "0"}}))
  {
  }

  korvane_testing::Process & proc() { return proc_; }

  bool wait_for_line(const std::string & needle, std::chrono::milliseconds timeout = 20000ms)
  {
    return proc_.wait_for_line(needle, timeout).has_value();
  }

  // SIGINT, then the exit status (nullopt if it did not end in time).
  std::optional<korvane_testing::ExitStatus> interrupt(std::chrono::milliseconds timeout = 10000ms)
  {
    proc_.send_signal(SIGINT);
    return proc_.wait_for_exit(timeout);
  }

private:
  static korvane_testing::Process::Env with(korvane_testing::Process::Env extra,
                                            korvane_testing::Process::Env base)
  {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  }

  korvane_testing::Process proc_;
};

// A node of the test's own: publishes McCtrl on mc_ctrl, keeps every CanFrame
// heard on can_data (history `depth`, 10 as the system uses; 0: no
// subscription). Spun on a thread of its own.
class RosPeer
{
public:
  explicit RosPeer(std::size_t depth = 10)
  {
    node_ = std::make_shared<rclcpp::Node>("mc_test_peer");
    pub_ = node_->create_publisher<McCtrl>("mc_ctrl", 10);
    if (depth == 0) {
      executor_.add_node(node_);
      spinner_ = std::thread([this] { executor_.spin(); });
      return;
    }
    sub_ = node_->create_subscription<CanFrame>("can_data", depth,
                                                [this](std::shared_ptr<CanFrame> msg) {
                                                  std::lock_guard<std::mutex> lk(mu_);
                                                  frames_.push_back(*msg);
                                                  cv_.notify_all();
                                                });
    executor_.add_node(node_);
    spinner_ = std::thread([this] { executor_.spin(); });
  }

  ~RosPeer()
  {
    stop_stream();
    executor_.cancel();
    spinner_.join();
  }

  RosPeer(const RosPeer &) = delete;
  RosPeer & operator=(const RosPeer &) = delete;

  // Waits until the program's subscription and publisher have been discovered.
  bool wait_for_program(std::chrono::milliseconds timeout = 20000ms)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pub_->get_subscription_count() > 0 && (!sub_ || sub_->get_publisher_count() > 0)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void publish(const McCtrl & msg) { pub_->publish(msg); }

  // Publishes `msg` every 20 ms (as the arbiter does) until stop_stream(). A
  // running stream switches to `msg`, which goes out at once.
  void start_stream(const McCtrl & msg)
  {
    {
      // Held while publishing: the stream never sends the old command after the new.
      std::lock_guard<std::mutex> lk(stream_mu_);
      stream_msg_ = msg;
      if (streamer_.joinable()) {
        pub_->publish(stream_msg_);
        last_publish_ = std::chrono::steady_clock::now();
        return;
      }
    }
    streaming_ = true;
    streamer_ = std::thread([this] {
      while (streaming_) {
        {
          std::lock_guard<std::mutex> lk(stream_mu_);
          pub_->publish(stream_msg_);
          last_publish_ = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // Returns the time of the last message published.
  std::chrono::steady_clock::time_point stop_stream()
  {
    streaming_ = false;
    if (streamer_.joinable()) {
      streamer_.join();
    }
    return last_publish_;
  }

  // The first frame on can_data with this id at or after index `from`.
  std::optional<CanFrame> wait_for_frame(uint32_t id, std::chrono::milliseconds timeout,
                                         std::size_t from = 0)
  {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<CanFrame> found;
    cv_.wait_for(lk, timeout, [&] {
      for (std::size_t i = from; i < frames_.size(); ++i) {
        if (frames_[i].id == id) {
          found = frames_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<CanFrame> frames()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
  }

  std::size_t count()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_.size();
  }

  std::size_t count(uint32_t id, std::size_t from = 0)
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::size_t n = 0;
    for (std::size_t i = from; i < frames_.size(); ++i) {
      n += frames_[i].id == id ? 1 : 0;
    }
    return n;
  }

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<McCtrl>::SharedPtr pub_;
  rclcpp::Subscription<CanFrame>::SharedPtr sub_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CanFrame> frames_;
  std::atomic<bool> streaming_{false};
  std::mutex stream_mu_;
  McCtrl stream_msg_;
  std::thread streamer_;
  std::chrono::steady_clock::time_point last_publish_{};
};

inline McCtrl command(uint8_t brake, uint8_t gear, uint16_t rpm, float angle, uint16_t rate,
                      bool sweep)
{
  McCtrl c;
  c.brake = brake;
  c.gear = gear;
  c.rpm = rpm;
  c.angle = angle;
  c.angle_speed = rate;
  c.sweep = sweep;
  return c;
}

// One line of `candump -L`: "(seconds.micros) ifname ID#DATA".
struct DumpLine
{
  double t = 0;
  std::string frame;  // "ID#DATA"
};

inline std::optional<DumpLine> parse_dump_line(const std::string & line)
{
  DumpLine d;
  char ifname[32];
  char frame[64];
  if (std::sscanf(line.c_str(), "(%lf) %31s %63s", &d.t, ifname, frame) != 3) {
    return std::nullopt;
  }
  d.frame = frame;
  return d;
}

}  // namespace mc_test
