/*
 * Builds the message text of the exceptions: a name error with a caret under the bad character, or
 * a list of unknown arguments.
 */
#include "rclcpp/exceptions.hpp"

#include <string>
#include <utility>
#include <vector>

namespace rclcpp {
namespace exceptions {

std::string NameValidationError::format_error(const char * name_type, const char * name,
                                              const char * error_msg, size_t invalid_index)
{
  // The name starts in column 3, so index 1 of "a-b" gives four spaces and the caret lands under
  // '-'.
  std::string msg = std::string("Invalid ") + name_type + ": " + error_msg + ":\n  '" + name +
                    "'\n   " + std::string(invalid_index, ' ') + "^\n";
  return msg;
}

namespace {
std::string join_unknown(const std::vector<std::string> & args)
{
  std::string text = "found unknown ROS arguments:";
  for (const auto & arg : args) {
    text += " '" + arg + "'";
  }
  return text;
}
}  // namespace

// The base is initialised before the member, so the text is built before the vector is moved from.
UnknownROSArgsError::UnknownROSArgsError(std::vector<std::string> && unknown_ros_args_in)
  : std::runtime_error(join_unknown(unknown_ros_args_in)),
    unknown_ros_args(std::move(unknown_ros_args_in))
{
}

}  // namespace exceptions
}  // namespace rclcpp
