/*
 * Defines the identifier string once, so users of the header share one pointer.
 */
#include "rosidl_typesupport_fastrtps_c/identifier.h"

const char * const rosidl_typesupport_fastrtps_c__identifier = "rosidl_typesupport_fastrtps_c";
