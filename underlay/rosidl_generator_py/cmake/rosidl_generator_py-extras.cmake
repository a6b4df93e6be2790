# Registers the Python bindings with rosidl_generate_interfaces, after the C message code,
# the C type supports and their dispatcher, which the extension modules wrap.
find_package(rosidl_generator_c QUIET)
find_package(rosidl_typesupport_c QUIET)
foreach(_ts ${ROSIDL_TYPESUPPORT_C_TYPESUPPORTS})
  find_package(${_ts} QUIET)
endforeach()

find_package(ament_cmake_core QUIET REQUIRED)
ament_register_extension(
  "rosidl_generate_idl_interfaces"
  "rosidl_generator_py"
  "rosidl_generator_py_generate_interfaces.cmake")

set(rosidl_generator_py_BIN
  "${rosidl_generator_py_DIR}/../../../lib/rosidl_generator_py/rosidl_generator_py")
normalize_path(rosidl_generator_py_BIN "${rosidl_generator_py_BIN}")
