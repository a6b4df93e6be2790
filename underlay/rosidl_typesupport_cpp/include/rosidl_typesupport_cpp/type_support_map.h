#ifndef ROSIDL_TYPESUPPORT_CPP__TYPE_SUPPORT_MAP_H_
#define ROSIDL_TYPESUPPORT_CPP__TYPE_SUPPORT_MAP_H_

#include <cstddef>

namespace rosidl_typesupport_cpp {
struct type_support_map_t
{
  // Number of concrete type supports offered, in order of preference.
  size_t size;
  // The interface package: its libraries are lib<package_name>__<identifier>.so.
  const char * package_name;
  const char * const * typesupport_identifier;
  // Name of the function in that library that returns the concrete handle.
  const char * const * symbol_name;
  // Filled on first use: the handle each concrete type support returned.
  const void ** data;
};
}  // namespace rosidl_typesupport_cpp

#endif  // ROSIDL_TYPESUPPORT_CPP__TYPE_SUPPORT_MAP_H_
