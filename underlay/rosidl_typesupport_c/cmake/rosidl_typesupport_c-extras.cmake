# Registers the C type-support dispatcher with rosidl_generate_interfaces, after the C
# message code and the concrete C type supports it hands out.
if(NOT DEFINED ROSIDL_TYPESUPPORT_C_TYPESUPPORTS)
  set(ROSIDL_TYPESUPPORT_C_TYPESUPPORTS
    rosidl_typesupport_fastrtps_c rosidl_typesupport_introspection_c)
endif()
find_package(rosidl_generator_c QUIET)
foreach(_ts ${ROSIDL_TYPESUPPORT_C_TYPESUPPORTS})
  find_package(${_ts} QUIET)
endforeach()

find_package(ament_cmake_core QUIET REQUIRED)
ament_register_extension(
  "rosidl_generate_idl_interfaces"
  "rosidl_typesupport_c"
  "rosidl_typesupport_c_generate_interfaces.cmake")

set(rosidl_typesupport_c_BIN
  "${rosidl_typesupport_c_DIR}/../../../lib/rosidl_typesupport_c/rosidl_typesupport_c")
normalize_path(rosidl_typesupport_c_BIN "${rosidl_typesupport_c_BIN}")
