#include "rclcpp/logger.hpp"

#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <string>

#include "internal.hpp"
#include "rcutils/error_handling.h"
#include "rcutils/logging.h"

namespace rclcpp {

namespace {

// Threads (the executor, a CAN receive thread, a worker) log at the same time: one line
// at a time. Never destroyed, so logging from static destructors still works.
std::mutex & output_mutex()
{
  static auto * mutex = new std::mutex();
  return *mutex;
}

void locked_console_output(const rcutils_log_location_t * location, int severity, const char * name,
                           rcutils_time_point_value_t timestamp, const char * format,
                           va_list * args)
{
  std::lock_guard<std::mutex> lock(output_mutex());
  rcutils_logging_console_output_handler(location, severity, name, timestamp, format, args);
}

}  // namespace

namespace detail {

void initialize_logging()
{
  std::lock_guard<std::mutex> lock(output_mutex());
  if (rcutils_logging_initialize() != RCUTILS_RET_OK) {
    rcutils_reset_error();
    throw std::runtime_error("failed to initialise rcutils logging");
  }
  rcutils_logging_set_output_handler(&locked_console_output);
}

}  // namespace detail

Logger get_logger(const std::string & name) { return Logger(name); }

Logger get_dummy_logger() { return Logger(); }

Logger Logger::get_child(const std::string & suffix)
{
  if (!name_) {
    return Logger();
  }
  return Logger(*name_ + "." + suffix);
}

void Logger::set_level(Level level)
{
  if (!name_) {
    return;
  }
  if (rcutils_logging_set_logger_level(name_->c_str(), static_cast<int>(level)) != RCUTILS_RET_OK) {
    const std::string error = rcutils_get_error_string().str;
    rcutils_reset_error();
    throw std::runtime_error("cannot set the level of logger '" + *name_ + "': " + error);
  }
}

}  // namespace rclcpp
