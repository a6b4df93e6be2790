#include "rosidl_typesupport_cpp/message_type_support_dispatch.hpp"

#include "rosidl_typesupport_c/message_type_support_dispatch.h"
#include "rosidl_typesupport_cpp/identifier.hpp"

namespace rosidl_typesupport_cpp {
const char * const typesupport_identifier = "rosidl_typesupport_cpp";

// The map layout and the lazy loading are the C dispatcher's; only the handle differs.
const rosidl_message_type_support_t * get_message_typesupport_handle_function(
  const rosidl_message_type_support_t * handle, const char * identifier) noexcept
{
  return rosidl_typesupport_c__get_message_typesupport_handle_function(handle, identifier);
}
}  // namespace rosidl_typesupport_cpp
