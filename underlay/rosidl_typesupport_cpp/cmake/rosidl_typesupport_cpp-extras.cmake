# Registers the C++ type-support dispatcher with rosidl_generate_interfaces.
# The C++ message code it builds on registers first, whichever package is found first.
find_package(rosidl_generator_cpp QUIET)
find_package(ament_cmake_core QUIET REQUIRED)
ament_register_extension(
  "rosidl_generate_idl_interfaces"
  "rosidl_typesupport_cpp"
  "rosidl_typesupport_cpp_generate_interfaces.cmake")

set(rosidl_typesupport_cpp_BIN
  "${rosidl_typesupport_cpp_DIR}/../../../lib/rosidl_typesupport_cpp/rosidl_typesupport_cpp")
normalize_path(rosidl_typesupport_cpp_BIN "${rosidl_typesupport_cpp_BIN}")

# The concrete type supports a dispatcher offers, in order of preference.
if(NOT DEFINED ROSIDL_TYPESUPPORT_CPP_TYPESUPPORTS)
  set(ROSIDL_TYPESUPPORT_CPP_TYPESUPPORTS
    rosidl_typesupport_fastrtps_cpp rosidl_typesupport_introspection_cpp)
endif()
