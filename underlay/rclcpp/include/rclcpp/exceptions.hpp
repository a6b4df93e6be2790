// Errors the client library raises, named as rclcpp names them.
#ifndef RCLCPP__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS_HPP_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace rclcpp {
namespace exceptions {

// A node, namespace or topic name that does not follow the ROS naming rules.
class NameValidationError : public std::invalid_argument
{
public:
  NameValidationError(const char * name_type_, const char * name_, const char * error_msg_,
                      size_t invalid_index_)
    : std::invalid_argument(format_error(name_type_, name_, error_msg_, invalid_index_)),
      name_type(name_type_),
      name(name_),
      error_msg(error_msg_),
      invalid_index(invalid_index_)
  {
  }

  static std::string format_error(const char * name_type, const char * name, const char * error_msg,
                                  size_t invalid_index);

  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

class InvalidNodeNameError : public NameValidationError
{
public:
  InvalidNodeNameError(const char * node_name, const char * error_msg, size_t invalid_index)
    : NameValidationError("node name", node_name, error_msg, invalid_index)
  {
  }
};

class InvalidNamespaceError : public NameValidationError
{
public:
  InvalidNamespaceError(const char * namespace_, const char * error_msg, size_t invalid_index)
    : NameValidationError("namespace", namespace_, error_msg, invalid_index)
  {
  }
};

class InvalidTopicNameError : public NameValidationError
{
public:
  InvalidTopicNameError(const char * topic_name, const char * error_msg, size_t invalid_index)
    : NameValidationError("topic name", topic_name, error_msg, invalid_index)
  {
  }
};

// A failure reported by the layers under the client library (the middleware refused a
// participant, topic, reader or writer, or a publication).
class RCLErrorBase
{
public:
  RCLErrorBase(int ret, const std::string & message) : ret(ret), message(message) {}
  virtual ~RCLErrorBase() = default;

  int ret;
  std::string message;
};

class RCLError : public RCLErrorBase, public std::runtime_error
{
public:
  RCLError(int ret, const std::string & message, const std::string & prefix)
    : RCLErrorBase(ret, message),
      std::runtime_error(prefix.empty() ? message : prefix + ": " + message)
  {
  }
  explicit RCLError(const std::string & message) : RCLError(1, message, "") {}
};

class RCLInvalidArgument : public RCLErrorBase, public std::invalid_argument
{
public:
  RCLInvalidArgument(const std::string & message, const std::string & prefix)
    : RCLErrorBase(11, message),
      std::invalid_argument(prefix.empty() ? message : prefix + ": " + message)
  {
  }
};

// Arguments after --ros-args that the library does not know.
class UnknownROSArgsError : public std::runtime_error
{
public:
  explicit UnknownROSArgsError(std::vector<std::string> && unknown_ros_args_in);

  const std::vector<std::string> unknown_ros_args;
};

class InvalidROSArgsError : public std::runtime_error
{
public:
  explicit InvalidROSArgsError(const std::string & message) : std::runtime_error(message) {}
};

// Client library used before rclcpp::init or after rclcpp::shutdown.
class InvalidContextError : public std::runtime_error
{
public:
  InvalidContextError() : std::runtime_error("context is not valid (not initialised or shut down)")
  {
  }
};

}  // namespace exceptions

class ContextAlreadyInitialized : public std::runtime_error
{
public:
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS_HPP_
