#ifndef ROSIDL_TYPESUPPORT_CPP__TYPE_SUPPORT_MAP_H_
#define ROSIDL_TYPESUPPORT_CPP__TYPE_SUPPORT_MAP_H_

#include "rosidl_typesupport_c/type_support_map.h"

namespace rosidl_typesupport_cpp {
// The same map as the C dispatcher's, so both share one loader.
using type_support_map_t = rosidl_typesupport_c__type_support_map_t;
}  // namespace rosidl_typesupport_cpp

#endif  // ROSIDL_TYPESUPPORT_CPP__TYPE_SUPPORT_MAP_H_
