# Every test runs through tests/run-isolated.sh: a fresh HOME and XDG_RUNTIME_DIR per run,
# the offscreen Qt platform, and the sanitizer options that make a report fail the test.
set(BRACKMOOR_TEST_RUNNER ${PROJECT_SOURCE_DIR}/tests/run-isolated.sh)

function(brackmoor_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT ARG_COMMAND)
    set(ARG_COMMAND $<TARGET_FILE:${name}>)
  endif()
  add_test(NAME ${name} COMMAND ${BRACKMOOR_TEST_RUNNER} ${ARG_COMMAND})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "BRACKMOOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};BRACKMOOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# A gtest program of the shared library.
function(brackmoor_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE Utils GTest::gtest_main)
  brackmoor_sanitize(${name})
  brackmoor_add_test(${name} LABELS utils)
endfunction()

# A Qt Test program; links whatever the caller adds with target_link_libraries afterwards.
function(brackmoor_add_qtest name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE Qt6::Test)
  brackmoor_sanitize(${name})
  brackmoor_add_test(${name} LABELS qt)
endfunction()
