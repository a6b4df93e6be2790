// What the program tests and the benchmark share: a prefix holding the
// reporter's config.json, the program started on this process's ROS domain,
// the test's side of can_data, and the parts of the JSON the checks read.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

namespace reporter_test {

namespace fs = std::filesystem;
using korvane_interfaces::msg::CanFrame;
using korvane_testing::Process;
using namespace std::chrono_literals;

inline int64_t nowMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A prefix with the package marker and, when given, its config.json; put in
// front of AMENT_PREFIX_PATH for the program.
class Prefix
{
public:
  explicit Prefix(const std::optional<std::string> & config, bool marker = true)
  {
    char tmpl[] = "/tmp/mqtt_report_node_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("Prefix: mkdtemp failed");
    }
    root_ = tmpl;
    if (marker) {
      fs::create_directories(root_ / "share/ament_index/resource_index/packages");
      std::ofstream(root_ / "share/ament_index/resource_index/packages/mqtt_report");
      fs::create_directories(root_ / "share/mqtt_report/config");
    }
    if (config) {
      std::ofstream(configPath()) << *config;
    }
  }
  Prefix(const Prefix &) = delete;
  Prefix & operator=(const Prefix &) = delete;
  ~Prefix()
  {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }
  std::string configPath() const
  {
    return (root_ / "share/mqtt_report/config/config.json").string();
  }

private:
  fs::path root_;
};

inline std::string configFor(const std::string & host, int port, const std::string & user = "",
                             const std::string & password = "")
{
  nlohmann::json j;
  j["vid"] = "V01";
  j["mqtt"] = {{"ip", host},
               {"port", port},
               {"info_topic", "veh/{vid}/info"},
               {"fault_topic", "{vid}/fault/{vid}"},
               {"username", user},
               {"password", password}};
  return j.dump(2);
}

inline std::unique_ptr<Process> startNode(const Prefix & prefix, bool prependOnly = true)
{
  const char * old = ::getenv("AMENT_PREFIX_PATH");
  std::string path = prefix.root();
  if (prependOnly && old != nullptr && *old != '\0') {
    path += std::string(":") + old;
  }
  return std::make_unique<Process>(
    std::vector<std::string>{MQTT_REPORT_EXE},
    Process::Env{{"AMENT_PREFIX_PATH", path},
                 {"ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id())}});
}

// The test's side of can_data. Its own history is deep, so that a burst is
// never lost before it reaches the reporter.
class Bus
{
public:
  Bus()
    : node_(std::make_shared<rclcpp::Node>("mqtt_report_test_bus")),
      pub_(node_->create_publisher<CanFrame>("can_data", rclcpp::QoS(rclcpp::KeepLast(1000))))
  {
  }

  bool waitForReporter(std::chrono::milliseconds timeout) const
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pub_->get_subscription_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  void send(uint32_t id, std::vector<uint8_t> data)
  {
    CanFrame f;
    f.id = id;
    f.dlc = static_cast<uint8_t>(data.size());
    f.data = std::move(data);
    pub_->publish(f);
  }

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<CanFrame>::SharedPtr pub_;
};

// Frames that leave exactly this many faults active: 0, 12 (vehicle
// controller 1701-1712), 76 (all 64 of frame 0x216 and the motor
// controller's 12) or 156 (every code that can be active at once).
inline void setActiveFaults(Bus & bus, int n)
{
  const bool all = n == 156;
  const uint8_t mcu = n >= 76 ? 0xFF : 0x00;
  std::vector<uint8_t> vcu1(8, 0);
  if (n >= 76) {
    vcu1.assign(8, 0xFF);
  } else if (n == 12) {
    vcu1[0] = 0xFF;
    vcu1[1] = 0x0F;
  }
  bus.send(0x216, vcu1);
  bus.send(0x0CF11E05, {0, 0, 0, 0, 0, 0, mcu, mcu});
  bus.send(0x217, std::vector<uint8_t>(8, all ? 0xFF : 0x00));
  bus.send(0x1825E5F1, std::vector<uint8_t>(8, all ? 0xFF : 0x00));
  // Two different steering error bytes (codes 1201 and 1202), or none.
  bus.send(0x401, {0, 0, all ? uint8_t{0x10} : uint8_t{0}, 0x04, 0x00, 0,
                   all ? uint8_t{0x14} : uint8_t{0}, 0});
}

inline int64_t timestampOf(const std::string & payload)
{
  return nlohmann::json::parse(payload).at("timestamp").get<int64_t>();
}

inline std::string withoutTimestamp(const std::string & payload)
{
  return std::regex_replace(payload, std::regex("\"timestamp\": [0-9]+"), "\"timestamp\": T");
}

template <typename T>
double median(std::vector<T> v)
{
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? static_cast<double>(v[m])
                           : (static_cast<double>(v[m - 1]) + static_cast<double>(v[m])) / 2.0;
}

}  // namespace reporter_test
