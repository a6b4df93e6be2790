#ifndef RCLCPP__NODE_OPTIONS_HPP_
#define RCLCPP__NODE_OPTIONS_HPP_

#include <string>
#include <vector>

#include "rcl/allocator.h"
#include "rclcpp/context.hpp"

namespace rclcpp {

class NodeOptions
{
public:
  explicit NodeOptions(rcl_allocator_t allocator = rcl_get_default_allocator())
    : allocator_(allocator)
  {
  }

  // The context the node lives in; the default context when unset.
  Context::SharedPtr context() const;
  NodeOptions & context(Context::SharedPtr context)
  {
    context_ = std::move(context);
    return *this;
  }

  // Node-local ROS arguments, in command-line form ({"--ros-args", "-p", "use_sim_time:=true"}).
  const std::vector<std::string> & arguments() const { return arguments_; }
  NodeOptions & arguments(const std::vector<std::string> & arguments)
  {
    arguments_ = arguments;
    return *this;
  }

  // Whether the arguments given to rclcpp::init apply to this node as well.
  bool use_global_arguments() const { return use_global_arguments_; }
  NodeOptions & use_global_arguments(bool use_global_arguments)
  {
    use_global_arguments_ = use_global_arguments;
    return *this;
  }

  const rcl_allocator_t & allocator() const { return allocator_; }

private:
  rcl_allocator_t allocator_;
  Context::SharedPtr context_;
  std::vector<std::string> arguments_;
  bool use_global_arguments_ = true;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_OPTIONS_HPP_
