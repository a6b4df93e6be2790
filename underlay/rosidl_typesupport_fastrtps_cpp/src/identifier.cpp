/*
 * Defines the identifier string; without the header's extern declaration this const would have
 * internal linkage.
 */
#include "rosidl_typesupport_fastrtps_cpp/identifier.hpp"

namespace rosidl_typesupport_fastrtps_cpp {
const char * const typesupport_identifier = "rosidl_typesupport_fastrtps_cpp";
}
