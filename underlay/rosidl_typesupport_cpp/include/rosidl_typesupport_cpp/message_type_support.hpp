#ifndef ROSIDL_TYPESUPPORT_CPP__MESSAGE_TYPE_SUPPORT_HPP_
#define ROSIDL_TYPESUPPORT_CPP__MESSAGE_TYPE_SUPPORT_HPP_

#include "rosidl_runtime_c/message_type_support_struct.h"

namespace rosidl_typesupport_cpp {
// The dispatcher handle of a message type. Ask it for a concrete type support with
// get_message_typesupport_handle(handle, identifier) from rosidl_runtime_c; the library
// of that type support is loaded on the first such request and then stays loaded.
template <typename T>
const rosidl_message_type_support_t * get_message_type_support_handle();
}  // namespace rosidl_typesupport_cpp

#endif  // ROSIDL_TYPESUPPORT_CPP__MESSAGE_TYPE_SUPPORT_HPP_
