# Run by rosidl_generate_interfaces: builds <package>__rosidl_typesupport_fastrtps_c, the
# CDR of the C message structs.
if(NOT TARGET ${rosidl_generate_interfaces_TARGET}__rosidl_generator_c)
  message(FATAL_ERROR "rosidl_generator_c must run before rosidl_typesupport_fastrtps_c")
endif()
find_package(fastcdr REQUIRED CONFIG)
find_package(rosidl_runtime_c REQUIRED)
find_package(rosidl_typesupport_fastrtps_cpp REQUIRED)
find_package(rosidl_typesupport_interface REQUIRED)

set(_output_path "${CMAKE_CURRENT_BINARY_DIR}/rosidl_typesupport_fastrtps_c/${PROJECT_NAME}")
set(_generated_files "")
foreach(_abs_idl_file ${rosidl_generate_interfaces_ABS_IDL_FILES})
  get_filename_component(_parent_folder "${_abs_idl_file}" DIRECTORY)
  get_filename_component(_parent_folder "${_parent_folder}" NAME)
  get_filename_component(_idl_name "${_abs_idl_file}" NAME_WE)
  string_camel_case_to_lower_case_underscore("${_idl_name}" _stem)
  list(APPEND _generated_files
    "${_output_path}/${_parent_folder}/detail/${_stem}__rosidl_typesupport_fastrtps_c.h"
    "${_output_path}/${_parent_folder}/detail/${_stem}__type_support_c.cpp")
endforeach()

set(_dependency_files "")
set(_dependencies "")
foreach(_pkg_name ${rosidl_generate_interfaces_DEPENDENCY_PACKAGE_NAMES})
  foreach(_idl_file ${${_pkg_name}_IDL_FILES})
    set(_abs_idl_file "${${_pkg_name}_DIR}/../${_idl_file}")
    normalize_path(_abs_idl_file "${_abs_idl_file}")
    list(APPEND _dependency_files "${_abs_idl_file}")
    list(APPEND _dependencies "${_pkg_name}:${_abs_idl_file}")
  endforeach()
endforeach()

set(_target_dependencies
  "${rosidl_typesupport_fastrtps_c_BIN}"
  ${rosidl_generate_interfaces_ABS_IDL_FILES}
  ${_dependency_files})
set(_arguments_file "${CMAKE_CURRENT_BINARY_DIR}/rosidl_typesupport_fastrtps_c__arguments.json")
rosidl_write_generator_arguments(
  "${_arguments_file}"
  PACKAGE_NAME "${PROJECT_NAME}"
  IDL_TUPLES "${rosidl_generate_interfaces_IDL_TUPLES}"
  ROS_INTERFACE_DEPENDENCIES "${_dependencies}"
  OUTPUT_DIR "${_output_path}"
  TEMPLATE_DIR "${_output_path}"
  TARGET_DEPENDENCIES ${_target_dependencies})

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${_generated_files}
  COMMAND Python3::Interpreter
  ARGS ${rosidl_typesupport_fastrtps_c_BIN} --generator-arguments-file "${_arguments_file}"
  DEPENDS ${_target_dependencies}
  COMMENT "Generating Fast CDR C type support for ROS interfaces"
  VERBATIM)

set(_target_suffix "__rosidl_typesupport_fastrtps_c")
set(_target "${rosidl_generate_interfaces_TARGET}${_target_suffix}")
add_library(${_target} SHARED ${_generated_files})
add_library(${PROJECT_NAME}::${_target} ALIAS ${_target})
if(rosidl_generate_interfaces_LIBRARY_NAME)
  set_target_properties(${_target}
    PROPERTIES OUTPUT_NAME "${rosidl_generate_interfaces_LIBRARY_NAME}${_target_suffix}")
endif()
set_target_properties(${_target} PROPERTIES CXX_STANDARD 17)
target_compile_options(${_target} PRIVATE -Wall -Wextra -Wpedantic)
target_include_directories(${_target} PUBLIC
  "$<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/rosidl_typesupport_fastrtps_c>"
  "$<INSTALL_INTERFACE:include/${PROJECT_NAME}>")
target_link_libraries(${_target} PUBLIC
  ${rosidl_generate_interfaces_TARGET}__rosidl_generator_c
  rosidl_typesupport_fastrtps_c::rosidl_typesupport_fastrtps_c
  rosidl_typesupport_fastrtps_cpp::rosidl_typesupport_fastrtps_cpp
  fastcdr
  rosidl_runtime_c::rosidl_runtime_c
  rosidl_typesupport_interface::rosidl_typesupport_interface)
foreach(_pkg_name ${rosidl_generate_interfaces_DEPENDENCY_PACKAGE_NAMES})
  target_link_libraries(${_target} PUBLIC ${${_pkg_name}_TARGETS${_target_suffix}})
endforeach()
add_dependencies(${rosidl_generate_interfaces_TARGET} ${_target})

if(NOT rosidl_generate_interfaces_SKIP_INSTALL)
  install(DIRECTORY "${_output_path}/"
    DESTINATION "include/${PROJECT_NAME}/${PROJECT_NAME}"
    FILES_MATCHING PATTERN "*.h")
  install(TARGETS ${_target} EXPORT ${_target}
    ARCHIVE DESTINATION lib LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
  rosidl_export_typesupport_targets(${_target_suffix} ${_target})
  ament_export_targets(${_target})
  ament_export_dependencies(rosidl_typesupport_fastrtps_c fastcdr)
endif()
