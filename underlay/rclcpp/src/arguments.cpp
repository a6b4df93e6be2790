/*
 * Turns command-line arguments into a RosArgs value and reads boolean parameter values.
 * parse_ros_args walks the arguments with one in/out switch: outside a --ros-args section they
 * pass through to the caller, inside they are interpreted with split_assignment and parse_level.
 * Malformed values throw at once, while unknown flags are gathered so that one exception reports
 * them together.
 */
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rcutils/allocator.h"
#include "rcutils/logging.h"

namespace rclcpp {
namespace detail {

namespace {

int parse_level(const std::string & text)
{
  int level = 0;
  if (rcutils_logging_severity_level_from_string(text.c_str(), rcutils_get_default_allocator(),
                                                 &level) != RCUTILS_RET_OK) {
    throw exceptions::InvalidROSArgsError("invalid log level '" + text + "'");
  }
  return level;
}

// "NAME:=VALUE" -> (NAME, VALUE); throws when there is no NAME or no ":=".
std::pair<std::string, std::string> split_assignment(const std::string & flag,
                                                     const std::string & text)
{
  // The first := splits, so a:=b:=c gives a and b:=c; an empty value, as in a:=, is accepted.
  const auto pos = text.find(":=");
  if (pos == std::string::npos || pos == 0) {
    throw exceptions::InvalidROSArgsError("argument of " + flag + " must be NAME:=VALUE, not '" +
                                          text + "'");
  }
  return {text.substr(0, pos), text.substr(pos + 2)};
}

bool is_ignored_flag(const std::string & arg)
{
  // Logging sinks that rcl offers; console output is the only one here.
  static const char * const flags[] = {
    "--enable-rosout-logs",  "--disable-rosout-logs",      "--enable-stdout-logs",
    "--disable-stdout-logs", "--enable-external-lib-logs", "--disable-external-lib-logs",
  };
  for (const char * flag : flags) {
    if (arg == flag) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Starts at index `first`, which lets callers skip the program name; a null `remaining` discards
// the arguments outside ROS sections. For `x --ros-args -p a:=1 -- y` with first 0, remaining gets
// x and y, and parameters gets a = 1.
RosArgs parse_ros_args(const std::vector<std::string> & args, size_t first,
                       std::vector<std::string> * remaining)
{
  RosArgs out;
  std::vector<std::string> unknown;
  bool in_ros_args = false;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string & arg = args[i];
    if (!in_ros_args) {
      if (arg == "--ros-args") {
        in_ros_args = true;
      } else if (remaining != nullptr) {
        remaining->push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      in_ros_args = false;
    } else if (arg == "--ros-args" || is_ignored_flag(arg)) {
      continue;
    } else if (arg == "--log-level" || arg == "-p" || arg == "--param") {
      if (i + 1 >= args.size()) {
        throw exceptions::InvalidROSArgsError("argument " + arg + " needs a value");
      }
      // Advances past the value so that it is not read as a flag itself; `arg` still refers to the
      // flag.
      const std::string & value = args[++i];
      if (arg != "--log-level") {
        // A repeated name overwrites the earlier value, whereas repeated logger levels below are
        // kept in order.
        out.parameters[split_assignment(arg, value).first] = split_assignment(arg, value).second;
      } else if (value.find(":=") == std::string::npos) {
        out.default_log_level = parse_level(value);
      } else {
        const auto [name, level] = split_assignment(arg, value);
        out.log_levels.emplace_back(name, parse_level(level));
      }
    } else {
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  return out;
}

// Matching is exact: tRUE, 1 or an empty value throws instead of counting as false.
bool parse_bool_parameter(const std::string & name, const std::string & value)
{
  static const char * const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char * const no[] = {"false", "False", "FALSE", "no", "No",
                                    "NO",    "off",   "Off",   "OFF"};
  for (const char * word : yes) {
    if (value == word) {
      return true;
    }
  }
  for (const char * word : no) {
    if (value == word) {
      return false;
    }
  }
  throw exceptions::InvalidROSArgsError("parameter '" + name + "' must be a boolean, not '" +
                                        value + "'");
}

}  // namespace detail
}  // namespace rclcpp
