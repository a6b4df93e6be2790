/*
 * Carries the settings that Context::init() takes: signal handling, logging initialisation and an
 * allocator, each with a default so that InitOptions() alone is usable.
 */
#ifndef RCLCPP__INIT_OPTIONS_HPP_
#define RCLCPP__INIT_OPTIONS_HPP_

#include "rcl/allocator.h"

namespace rclcpp {

class InitOptions
{
public:
  // If true, SIGINT and SIGTERM shut the default context down.
  bool shutdown_on_sigint = true;

  explicit InitOptions(rcl_allocator_t allocator = rcl_get_default_allocator())
    : allocator_(allocator)
  {
  }

  bool auto_initialize_logging() const { return initialize_logging_; }
  // Setter overload of the getter above; it returns the object itself so that calls can be
  // chained.
  InitOptions & auto_initialize_logging(bool initialize_logging)
  {
    initialize_logging_ = initialize_logging;
    return *this;
  }

  const rcl_allocator_t & get_allocator() const { return allocator_; }

private:
  rcl_allocator_t allocator_;
  bool initialize_logging_ = true;
};

}  // namespace rclcpp

#endif  // RCLCPP__INIT_OPTIONS_HPP_
