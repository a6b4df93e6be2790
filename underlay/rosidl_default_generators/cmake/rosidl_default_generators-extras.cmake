# Each generator registers itself with rosidl_generate_interfaces when it is found; they
# run in this order, so the message code exists before the type supports built on it.
find_package(rosidl_cmake REQUIRED)
foreach(_generator
    rosidl_generator_c
    rosidl_generator_cpp
    rosidl_typesupport_introspection_c
    rosidl_typesupport_introspection_cpp
    rosidl_typesupport_fastrtps_c
    rosidl_typesupport_fastrtps_cpp
    rosidl_typesupport_c
    rosidl_typesupport_cpp
    rosidl_generator_py)
  find_package(${_generator} REQUIRED)
endforeach()
