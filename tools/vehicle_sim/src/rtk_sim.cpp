// rtk_sim: stands in for the vehicle's RTK receiver driver. Publishes a fix on
// rtk_message at a fixed rate, driving a slow circle around a base point (or
// standing still), so that the position reporter has something to send.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korvane_interfaces/msg/rtk.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vehicle_sim/course.hpp"

namespace {

const char * kUsage =
  "usage: rtk_sim [--rate HZ] [--lat DEG] [--lon DEG] [--radius M] [--lap S] [--quality Q]\n"
  "               [--ros-args ...]\n"
  "  a fix every 1/HZ s (default 10) on a circle of M metres (default 20; 0 stands still)\n"
  "  around lat/lon, one lap every S seconds (default 60), p_quality Q (default 4)\n";

struct Options
{
  double rate_hz = 10.0;
  double lat = 31.2304;
  double lon = 121.4737;
  double radius_m = 20.0;
  double lap_s = 60.0;
  int quality = 4;
};

bool parse(int argc, char ** argv, Options & o)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ros-args") {
      break;  // the rest belongs to rclcpp::init
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // The value is demanded before the name is looked at, so an unknown option in last place is
    // reported as lacking a value.
    if (i + 1 >= argc) {
      std::cerr << "rtk_sim: " << a << " needs a value\n" << kUsage;
      return false;
    }
    // atof gives 0 for text that is not a number, so a misspelt rate or lap is caught by the check
    // after the loop.
    const double v = std::atof(argv[++i]);
    if (a == "--rate") {
      o.rate_hz = v;
    } else if (a == "--lat") {
      o.lat = v;
    } else if (a == "--lon") {
      o.lon = v;
    } else if (a == "--radius") {
      o.radius_m = v;
    } else if (a == "--lap") {
      o.lap_s = v;
    } else if (a == "--quality") {
      o.quality = static_cast<int>(v);
    } else {
      std::cerr << "rtk_sim: unknown option " << a << "\n" << kUsage;
      return false;
    }
  }
  // Rate and lap are used as divisors below, hence strictly positive. Radius 0 is allowed and
  // makes the position stand still.
  if (o.rate_hz <= 0 || o.lap_s <= 0 || o.radius_m < 0) {
    std::cerr << "rtk_sim: rate and lap must be positive, radius not negative\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char ** argv)
{
  Options o;
  if (!parse(argc, argv, o)) {
    return 2;
  }
  rclcpp::init(argc, argv);
  auto node = rclcpp::Node::make_shared("rtk_sim");
  auto pub = node->create_publisher<korvane_interfaces::msg::Rtk>("rtk_message", 10);
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration<double>(1.0 / o.rate_hz);
  auto timer =
    node->create_wall_timer(std::chrono::duration_cast<std::chrono::nanoseconds>(period), [&]() {
      constexpr double kPi = 3.14159265358979323846;
      constexpr double kMetresPerDegree = 111320.0;
      const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double phase = 2.0 * kPi * t / o.lap_s;
      korvane_interfaces::msg::Rtk fix;
      fix.lat = o.lat + o.radius_m * std::sin(phase) / kMetresPerDegree;
      fix.lon =
        o.lon + o.radius_m * std::cos(phase) / (kMetresPerDegree * std::cos(o.lat * kPi / 180.0));
      fix.head = vehicle_sim::circle_course_deg(phase);
      fix.speed = static_cast<float>(o.radius_m * 2.0 * kPi / o.lap_s);
      fix.p_quality = o.quality;
      fix.h_quality = o.quality;
      pub->publish(fix);
    });
  std::cout << "[rtk_sim] publishing on rtk_message at " << o.rate_hz << " Hz" << std::endl;
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
