# Run by rosidl_generate_interfaces: builds the Python package <package>.msg, the library
# <package>__python converting between its classes and the C message structs, and one
# extension module <package>_s__<type support> per C type support.
if(NOT TARGET ${rosidl_generate_interfaces_TARGET}__rosidl_generator_c)
  message(FATAL_ERROR "rosidl_generator_c must run before rosidl_generator_py")
endif()
if(NOT TARGET ${rosidl_generate_interfaces_TARGET}__rosidl_typesupport_c)
  message(FATAL_ERROR "rosidl_typesupport_c must run before rosidl_generator_py")
endif()
find_package(rosidl_runtime_c REQUIRED)
find_package(rosidl_typesupport_interface REQUIRED)
find_package(ament_cmake_python REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

# The dispatcher first: the message classes load their C binding through it.
set(_typesupports rosidl_typesupport_c)
foreach(_ts ${ROSIDL_TYPESUPPORT_C_TYPESUPPORTS})
  if(TARGET ${rosidl_generate_interfaces_TARGET}__${_ts})
    list(APPEND _typesupports ${_ts})
  endif()
endforeach()

set(_py_root "${CMAKE_CURRENT_BINARY_DIR}/rosidl_generator_py")
set(_py_output_path "${_py_root}/${PROJECT_NAME}")
set(_c_output_path "${CMAKE_CURRENT_BINARY_DIR}/rosidl_generator_py_c/${PROJECT_NAME}")
set(_generated_py_files "${_py_output_path}/__init__.py")
set(_generated_c_files "")
set(_folders "")
foreach(_abs_idl_file ${rosidl_generate_interfaces_ABS_IDL_FILES})
  get_filename_component(_parent_folder "${_abs_idl_file}" DIRECTORY)
  get_filename_component(_parent_folder "${_parent_folder}" NAME)
  get_filename_component(_idl_name "${_abs_idl_file}" NAME_WE)
  string_camel_case_to_lower_case_underscore("${_idl_name}" _stem)
  list(APPEND _generated_py_files "${_py_output_path}/${_parent_folder}/_${_stem}.py")
  list(APPEND _generated_c_files "${_c_output_path}/${_parent_folder}/_${_stem}_s.c")
  list(APPEND _folders "${_parent_folder}")
endforeach()
list(REMOVE_DUPLICATES _folders)
foreach(_folder ${_folders})
  list(APPEND _generated_py_files "${_py_output_path}/${_folder}/__init__.py")
endforeach()
set(_generated_module_files "")
foreach(_ts ${_typesupports})
  list(APPEND _generated_module_files "${_c_output_path}/_${PROJECT_NAME}_s.ep.${_ts}.c")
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
  "${rosidl_generator_py_BIN}"
  ${rosidl_generate_interfaces_ABS_IDL_FILES}
  ${_dependency_files})
set(_arguments_file "${CMAKE_CURRENT_BINARY_DIR}/rosidl_generator_py__arguments.json")
rosidl_write_generator_arguments(
  "${_arguments_file}"
  PACKAGE_NAME "${PROJECT_NAME}"
  IDL_TUPLES "${rosidl_generate_interfaces_IDL_TUPLES}"
  ROS_INTERFACE_DEPENDENCIES "${_dependencies}"
  OUTPUT_DIR "${_py_output_path}"
  TEMPLATE_DIR "${_py_output_path}"
  TARGET_DEPENDENCIES ${_target_dependencies})

string(REPLACE ";" "," _typesupports_arg "${_typesupports}")
add_custom_command(
  OUTPUT ${_generated_py_files} ${_generated_c_files} ${_generated_module_files}
  COMMAND Python3::Interpreter
  ARGS ${rosidl_generator_py_BIN} --generator-arguments-file "${_arguments_file}"
    --typesupports "${_typesupports_arg}" --c-output-dir "${_c_output_path}"
  DEPENDS ${_target_dependencies}
  COMMENT "Generating Python bindings for ROS interfaces"
  VERBATIM)

# Conversions between the Python classes and the C structs. Python's own symbols are left
# to the interpreter that loads the extension modules.
set(_target_suffix "__python")
set(_target "${rosidl_generate_interfaces_TARGET}${_target_suffix}")
add_library(${_target} SHARED ${_generated_c_files} ${_generated_py_files})
add_library(${PROJECT_NAME}::${_target} ALIAS ${_target})
if(rosidl_generate_interfaces_LIBRARY_NAME)
  set_target_properties(${_target}
    PROPERTIES OUTPUT_NAME "${rosidl_generate_interfaces_LIBRARY_NAME}${_target_suffix}")
endif()
set_target_properties(${_target} PROPERTIES C_STANDARD 11)
target_compile_options(${_target} PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(${_target}
  PUBLIC
    ${rosidl_generate_interfaces_TARGET}__rosidl_generator_c
    rosidl_runtime_c::rosidl_runtime_c
  PRIVATE
    rosidl_generator_py::rosidl_generator_py
    Python3::Module)
foreach(_pkg_name ${rosidl_generate_interfaces_DEPENDENCY_PACKAGE_NAMES})
  target_link_libraries(${_target} PUBLIC ${${_pkg_name}_TARGETS${_target_suffix}})
endforeach()
add_dependencies(${rosidl_generate_interfaces_TARGET} ${_target})

set(_module_targets "")
list(LENGTH _typesupports _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  list(GET _typesupports ${_i} _ts)
  list(GET _generated_module_files ${_i} _source)
  set(_module "${rosidl_generate_interfaces_TARGET}_s__${_ts}")
  Python3_add_library(${_module} MODULE WITH_SOABI "${_source}")
  set_target_properties(${_module} PROPERTIES
    OUTPUT_NAME "${PROJECT_NAME}_s__${_ts}"
    C_STANDARD 11
    # Beside the generated package, so the build tree can be imported as well.
    LIBRARY_OUTPUT_DIRECTORY "${_py_output_path}")
  target_compile_options(${_module} PRIVATE -Wall -Wextra -Wpedantic)
  target_link_libraries(${_module} PRIVATE
    ${_target}
    ${rosidl_generate_interfaces_TARGET}__${_ts}
    ${rosidl_generate_interfaces_TARGET}__rosidl_generator_c
    rosidl_runtime_c::rosidl_runtime_c
    rosidl_typesupport_interface::rosidl_typesupport_interface)
  add_dependencies(${rosidl_generate_interfaces_TARGET} ${_module})
  list(APPEND _module_targets ${_module})
endforeach()

if(NOT rosidl_generate_interfaces_SKIP_INSTALL)
  # Puts ${PYTHON_INSTALL_DIR} on PYTHONPATH in the package's environment.
  _ament_cmake_python_register_environment_hook()
  install(DIRECTORY "${_py_output_path}/"
    DESTINATION "${PYTHON_INSTALL_DIR}/${PROJECT_NAME}"
    FILES_MATCHING PATTERN "*.py")
  install(TARGETS ${_module_targets} LIBRARY DESTINATION "${PYTHON_INSTALL_DIR}/${PROJECT_NAME}")
  # Only the package's own extension modules link this library; C++ programs that use the
  # package must not pull in Python symbols, so it is not exported.
  install(TARGETS ${_target}
    ARCHIVE DESTINATION lib LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
endif()
