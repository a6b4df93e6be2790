// What the program tests share: a working directory with a config.json, the
// program started in it, a publisher of fixes, and the position JSON parsed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "korvane_interfaces/msg/rtk.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

namespace pub_gps_test {

namespace kt = korvane_testing;
using namespace std::chrono_literals;

inline std::string config_text(const std::string & address, int port, const std::string & user,
                               const std::string & password, const std::string & topic)
{
  return "{\"mqtt\": {\"external_net_address\": \"" + address +
         "\", \"external_net_port\": " + std::to_string(port) + ", \"mqtt_user\": \"" + user +
         "\", \"mqtt_password\": \"" + password + "\", \"pub_gps_topic\": \"" + topic + "\"}}\n";
}

class WorkDir
{
public:
  WorkDir()
  {
    char tmpl[] = "/tmp/pub_gps_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
  }
  WorkDir(const WorkDir &) = delete;
  WorkDir & operator=(const WorkDir &) = delete;
  ~WorkDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string & path() const { return path_; }

  void write_config(const std::string & text) const
  {
    std::ofstream f(path_ + "/config.json", std::ios::binary);
    f << text;
  }

private:
  std::string path_;
};

// The program, started in `dir` on this test program's ROS domain.
inline std::unique_ptr<kt::Process> start_program(const WorkDir & dir)
{
  return std::make_unique<kt::Process>(
    std::vector<std::string>{PUB_GPS_PROGRAM},
    kt::Process::Env{{"ROS_DOMAIN_ID", std::to_string(kt::test_domain_id())},
                     {"RCUTILS_COLORIZED_OUTPUT", "0"}},
    dir.path());
}

// A value as a standard stream writes it in fixed notation.
inline std::string fixed_text(double v, int decimals)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << v;
  return out.str();
}

// Waits until `p` has written at least n lines containing `needle`.
inline bool wait_for_count(kt::Process & p, const std::string & needle, std::size_t n,
                           std::chrono::milliseconds timeout,
                           kt::Process::Stream s = kt::Process::Stream::Both)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p.count_lines(needle, s) < n) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline int64_t now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

struct Position
{
  std::string course, lat, lng;
  int64_t mode = 0;
  int64_t timestamp = 0;

  bool same_fix(const Position & o) const
  {
    return course == o.course && lat == o.lat && lng == o.lng && mode == o.mode;
  }
};

// The position JSON exactly as the program writes it, or nothing.
inline std::optional<Position> parse_position(const std::string & payload)
{
  static const std::regex re(
    R"re(\{"course":"(-?[0-9]+\.[0-9])","lat":"(-?[0-9]+\.[0-9]{7})",)re"
    R"re("lng":"(-?[0-9]+\.[0-9]{7})","mode":(-?[0-9]+),"timestamp":([0-9]+)\}\n)re");
  std::smatch m;
  if (!std::regex_match(payload, m, re)) {
    return std::nullopt;
  }
  return Position{m[1], m[2], m[3], std::stoll(m[4]), std::stoll(m[5])};
}

inline korvane_interfaces::msg::Rtk make_fix(double lat, double lon, float head, int32_t p_quality)
{
  korvane_interfaces::msg::Rtk fix;
  fix.lat = lat;
  fix.lon = lon;
  fix.head = head;
  fix.speed = 12.5f;  // not reported
  fix.p_quality = p_quality;
  fix.h_quality = 77;  // not reported
  return fix;
}

// A node of the test program that publishes fixes on `rtk_message`.
class FixSource
{
public:
  FixSource()
  {
    node_ = std::make_shared<rclcpp::Node>("pub_gps_test_fixes");
    pub_ = node_->create_publisher<korvane_interfaces::msg::Rtk>("rtk_message", 10);
  }

  // Waits until the program's subscription has been discovered.
  bool wait_for_subscriber(std::chrono::milliseconds timeout)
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

  void publish(const korvane_interfaces::msg::Rtk & fix) { pub_->publish(fix); }

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<korvane_interfaces::msg::Rtk>::SharedPtr pub_;
};

// gtest main of the program tests: ROS on this test program's own domain.
inline int run_tests(int argc, char ** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("ROS_DOMAIN_ID", std::to_string(kt::test_domain_id()).c_str(), 1);
  rclcpp::init(argc, argv);
  const int rc = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return rc;
}

}  // namespace pub_gps_test
