# uml_add_gtest(<target> <sources...> [TIMEOUT <seconds>] [ENV <VAR=value>...]
#               [SKIP_LINKING_MAIN_LIBRARIES])
#
# Builds a GoogleTest program like ament_add_gtest and registers it with CTest so
# that the whole program runs inside one User-Mode Linux boot (tools/uml/uml-run)
# with vcan0 and lo up. The test carries the labels "gtest" and "uml"; TIMEOUT
# (default 180) bounds the CTest run, and the harness gets 20 s less so that its
# own time-limit message is what a hung test reports. SKIP_LINKING_MAIN_LIBRARIES
# is for programs with a main() of their own.
#
# Include this file with the path relative to the package, e.g.
#   include(${CMAKE_CURRENT_SOURCE_DIR}/../../tools/uml/uml_gtest.cmake)
set(UML_RUN "${CMAKE_CURRENT_LIST_DIR}/uml-run")

function(uml_add_gtest target)
  cmake_parse_arguments(ARG "SKIP_LINKING_MAIN_LIBRARIES" "TIMEOUT" "ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  math(EXPR harness_timeout "${ARG_TIMEOUT} - 20")
  set(skip_main)
  if(ARG_SKIP_LINKING_MAIN_LIBRARIES)
    set(skip_main SKIP_LINKING_MAIN_LIBRARIES)
  endif()
  ament_add_gtest_executable(${target} ${ARG_UNPARSED_ARGUMENTS} ${skip_main})
  set(result_file "${AMENT_TEST_RESULTS_DIR}/${PROJECT_NAME}/${target}.gtest.xml")
  set(env_args)
  if(ARG_ENV)
    set(env_args ENV ${ARG_ENV})
  endif()
  ament_add_test(${target}
    COMMAND "${UML_RUN}" -t ${harness_timeout} --
      "$<TARGET_FILE:${target}>" "--gtest_output=xml:${result_file}"
    OUTPUT_FILE "${CMAKE_BINARY_DIR}/ament_cmake_gtest/${target}.txt"
    RESULT_FILE "${result_file}"
    TIMEOUT ${ARG_TIMEOUT}
    ${env_args})
  set_tests_properties(${target} PROPERTIES
    REQUIRED_FILES "$<TARGET_FILE:${target}>"
    LABELS "gtest;uml")
endfunction()
