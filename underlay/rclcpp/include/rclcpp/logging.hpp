// Logging macros over rcutils: lines get ROS 2's console format and honour its
// environment settings (RCUTILS_CONSOLE_OUTPUT_FORMAT, RCUTILS_COLORIZED_OUTPUT, ...).
#ifndef RCLCPP__LOGGING_HPP_
#define RCLCPP__LOGGING_HPP_

#include <type_traits>

#include "rclcpp/logger.hpp"
#include "rcutils/logging_macros.h"
#include "rcutils/time.h"

// Stops the build unless `logger` is exactly an rclcpp::Logger; a string, a pointer or a derived
// class is refused. The reference is stripped before const, because the const of a `const Logger
// &` lies beneath the reference, where remove_cv cannot reach it. decltype does not evaluate the
// argument.
#define RCLCPP_LOGGER_CHECK_(logger)                                                         \
  static_assert(                                                                             \
    ::std::is_same<                                                                          \
      typename std::remove_cv<typename std::remove_reference<decltype(logger)>::type>::type, \
      typename ::rclcpp::Logger>::value,                                                     \
    "First argument to logging macros must be an rclcpp::Logger")

// The do/while (0) makes the expansion one statement, so it works in an if/else without braces.
// SEVERITY is pasted into the rcutils macro name and must be a literal token such as INFO, not a
// variable; as an operand of ## it is not macro-expanded first. Format arguments are evaluated
// only when the severity is enabled, so they must not carry needed side effects.
#define RCLCPP_LOG_PLAIN_(SEVERITY, logger, ...)                      \
  do {                                                                \
    RCLCPP_LOGGER_CHECK_(logger);                                     \
    RCUTILS_LOG_##SEVERITY##_NAMED((logger).get_name(), __VA_ARGS__); \
  } while (0)

// The "already logged" flag is a static inside the rcutils expansion, so it belongs to the call
// site and not to the logger: a line in a loop of 100 passes logs once, and two loggers passing
// through the same line share that one message.
#define RCLCPP_LOG_ONCE_(SEVERITY, logger, ...)                            \
  do {                                                                     \
    RCLCPP_LOGGER_CHECK_(logger);                                          \
    RCUTILS_LOG_##SEVERITY##_ONCE_NAMED((logger).get_name(), __VA_ARGS__); \
  } while (0)

// Severity first; only an enabled line reads `clock` (anything with now().nanoseconds(),
// normally *node->get_clock()). Each call site keeps its own time of last emission,
// starting at 0, and emits when now >= last + duration_ms.
#define RCLCPP_LOG_THROTTLE_(SEVERITY, logger, clock, duration, ...)                               \
  do {                                                                                             \
    RCLCPP_LOGGER_CHECK_(logger);                                                                  \
    auto rclcpp_get_time_point_ =                                                                  \
      [&rclcpp_clock_ = clock](rcutils_time_point_value_t * time_point) -> rcutils_ret_t {         \
      try {                                                                                        \
        *time_point = rclcpp_clock_.now().nanoseconds();                                           \
      } catch (...) {                                                                              \
        RCUTILS_SAFE_FWRITE_TO_STDERR("[rclcpp|logging.hpp] RCLCPP_" #SEVERITY                     \
                                      "_THROTTLE could not get current time stamp\n");             \
        return RCUTILS_RET_ERROR;                                                                  \
      }                                                                                            \
      return RCUTILS_RET_OK;                                                                       \
    };                                                                                             \
    RCUTILS_LOG_##SEVERITY##_THROTTLE_NAMED(rclcpp_get_time_point_, duration, (logger).get_name(), \
                                            __VA_ARGS__);                                          \
  } while (0)

// Arguments after the logger are a printf-style format and its values: RCLCPP_INFO(log, "got %d",
// 3) becomes RCUTILS_LOG_INFO_NAMED((log).get_name(), "got %d", 3).
#define RCLCPP_DEBUG(logger, ...) RCLCPP_LOG_PLAIN_(DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) RCLCPP_LOG_PLAIN_(INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) RCLCPP_LOG_PLAIN_(WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) RCLCPP_LOG_PLAIN_(ERROR, logger, __VA_ARGS__)
// Only logs at the highest severity; it does not end the process.
#define RCLCPP_FATAL(logger, ...) RCLCPP_LOG_PLAIN_(FATAL, logger, __VA_ARGS__)

#define RCLCPP_DEBUG_ONCE(logger, ...) RCLCPP_LOG_ONCE_(DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) RCLCPP_LOG_ONCE_(INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) RCLCPP_LOG_ONCE_(WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) RCLCPP_LOG_ONCE_(ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) RCLCPP_LOG_ONCE_(FATAL, logger, __VA_ARGS__)

// `duration` is in milliseconds. With 1000 and a clock that starts at 0, a call at 0.4 s stays
// silent, 1.2 s logs, 2.0 s is skipped and 2.2 s logs. `clock` is captured by reference, so it
// must be an lvalue that outlives the statement, and non-const because Clock::now() is not a const
// method.
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(DEBUG, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(INFO, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(WARN, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(ERROR, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(FATAL, logger, clock, duration, __VA_ARGS__)

#endif  // RCLCPP__LOGGING_HPP_
