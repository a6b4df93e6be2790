# Registers the Fast CDR C++ type support with rosidl_generate_interfaces.
# The C++ message code it builds on registers first, whichever package is found first.
find_package(rosidl_generator_cpp QUIET)
find_package(ament_cmake_core QUIET REQUIRED)
ament_register_extension(
  "rosidl_generate_idl_interfaces"
  "rosidl_typesupport_fastrtps_cpp"
  "rosidl_typesupport_fastrtps_cpp_generate_interfaces.cmake")

set(rosidl_typesupport_fastrtps_cpp_BIN
  "${rosidl_typesupport_fastrtps_cpp_DIR}/../../../lib/rosidl_typesupport_fastrtps_cpp/rosidl_typesupport_fastrtps_cpp")
normalize_path(rosidl_typesupport_fastrtps_cpp_BIN "${rosidl_typesupport_fastrtps_cpp_BIN}")
