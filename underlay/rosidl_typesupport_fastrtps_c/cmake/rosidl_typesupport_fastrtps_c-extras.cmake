# Registers the Fast CDR C type support with rosidl_generate_interfaces; the C message
# code it builds on registers first.
find_package(rosidl_generator_c QUIET)
find_package(ament_cmake_core QUIET REQUIRED)
ament_register_extension(
  "rosidl_generate_idl_interfaces"
  "rosidl_typesupport_fastrtps_c"
  "rosidl_typesupport_fastrtps_c_generate_interfaces.cmake")

set(rosidl_typesupport_fastrtps_c_BIN
  "${rosidl_typesupport_fastrtps_c_DIR}/../../../lib/rosidl_typesupport_fastrtps_c/rosidl_typesupport_fastrtps_c")
normalize_path(rosidl_typesupport_fastrtps_c_BIN "${rosidl_typesupport_fastrtps_c_BIN}")
