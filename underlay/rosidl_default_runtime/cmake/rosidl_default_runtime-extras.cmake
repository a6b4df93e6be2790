foreach(_runtime
    rosidl_runtime_c
    rosidl_runtime_cpp
    rosidl_typesupport_c
    rosidl_typesupport_cpp
    rosidl_typesupport_fastrtps_c
    rosidl_typesupport_fastrtps_cpp
    rosidl_typesupport_introspection_c
    rosidl_typesupport_introspection_cpp)
  find_package(${_runtime} REQUIRED)
endforeach()
