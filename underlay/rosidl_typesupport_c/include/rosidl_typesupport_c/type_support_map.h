#ifndef ROSIDL_TYPESUPPORT_C__TYPE_SUPPORT_MAP_H_
#define ROSIDL_TYPESUPPORT_C__TYPE_SUPPORT_MAP_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The `data` of a C dispatcher handle.
typedef struct rosidl_typesupport_c__type_support_map_t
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
} rosidl_typesupport_c__type_support_map_t;

#ifdef __cplusplus
}
#endif

#endif  // ROSIDL_TYPESUPPORT_C__TYPE_SUPPORT_MAP_H_
