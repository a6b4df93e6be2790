#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp {

class Logger;

// The logger of that name; loggers are cheap handles on rcutils' named loggers.
Logger get_logger(const std::string & name);

class Logger
{
public:
  enum class Level
  {
    Unset = 0,
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Fatal = 50,
  };

  // Name of the logger, nullptr for a logger that logs nothing.
  const char * get_name() const { return name_ ? name_->c_str() : nullptr; }

  // A logger named "<this name>.<suffix>".
  Logger get_child(const std::string & suffix);

  // Sets this logger's severity threshold; throws std::runtime_error when rcutils refuses.
  void set_level(Level level);

private:
  friend Logger get_logger(const std::string & name);
  friend Logger get_dummy_logger();

  Logger() = default;
  explicit Logger(const std::string & name) : name_(std::make_shared<const std::string>(name)) {}

  std::shared_ptr<const std::string> name_;
};

Logger get_dummy_logger();

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
