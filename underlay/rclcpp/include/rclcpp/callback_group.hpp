#ifndef RCLCPP__CALLBACK_GROUP_HPP_
#define RCLCPP__CALLBACK_GROUP_HPP_

#include "rclcpp/macros.hpp"

namespace rclcpp {

enum class CallbackGroupType
{
  MutuallyExclusive,
  Reentrant,
};

// Accepted where rclcpp takes one; every callback of a node runs in its one default
// group on the single-threaded executor.
class CallbackGroup
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)
  explicit CallbackGroup(CallbackGroupType group_type = CallbackGroupType::MutuallyExclusive)
    : type_(group_type)
  {
  }
  CallbackGroupType type() const { return type_; }

private:
  CallbackGroupType type_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CALLBACK_GROUP_HPP_
