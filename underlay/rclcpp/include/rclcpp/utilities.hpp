#ifndef RCLCPP__UTILITIES_HPP_
#define RCLCPP__UTILITIES_HPP_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/init_options.hpp"

namespace rclcpp {

// Initialises the default context and installs the SIGINT/SIGTERM handlers (unless the
// options say otherwise). Consumes `--ros-args ... [--]`: `--log-level LEVEL`,
// `--log-level NAME:=LEVEL`, `-p NAME:=VALUE` / `--param NAME:=VALUE` (use_sim_time
// switches node clocks to /clock), and the rosout/stdout logging switches, which are
// accepted and have no effect here.
void init(int argc, char const * const argv[], const InitOptions & init_options = InitOptions());

std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const argv[], const InitOptions & init_options = InitOptions());

// argv without the --ros-args sections.
std::vector<std::string> remove_ros_arguments(int argc, char const * const argv[]);

bool ok(Context::SharedPtr context = nullptr);

bool is_initialized(Context::SharedPtr context = nullptr);

// Shuts `context` (default: the default context) down; for the default context also
// removes the signal handlers. False if it was not valid.
bool shutdown(Context::SharedPtr context = nullptr,
              const std::string & reason = "user called rclcpp::shutdown()");

void on_shutdown(std::function<void()> callback, Context::SharedPtr context = nullptr);

// Sleeps, returning early (false) when the context shuts down.
bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context = nullptr);

}  // namespace rclcpp

#endif  // RCLCPP__UTILITIES_HPP_
