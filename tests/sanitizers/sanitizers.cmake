# The sanitizer builds' test environment (CORVANE_SANITIZE, the asan and tsan presets).
#
# In such a build CTest itself takes the sanitizers' options from sanitizer_environment.cmake
# in the build folder (a file CTest reads before it runs anything), so a plain ctest there runs
# as ./run sanitize does, and every test and every program a test starts inherits them.
# CORVANE_SANITIZER=1 among them tells a test that runs long to run a shorter version of itself
# (fewer rounds, never fewer cases).
#
# The tests that use up the process's file descriptors on purpose are named by
# CORVANE_DESCRIPTOR_EXHAUSTION_TESTS (a GoogleTest filter) and get
# CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT_MODIFICATION (for ENVIRONMENT_MODIFICATION): in
# them UndefinedBehaviorSanitizer's vptr check reports without ending the test. That check reads
# the vtable of an object it has not seen before only after making sure the memory is readable,
# by writing it into a pipe; with no descriptor left pipe() fails and the check reports a valid
# object as one with an "invalid vptr". A suppressions file cannot help there: the runtime reads
# it at its first report, when no descriptor is left to open it with. Every other check stays
# fatal in these tests (built without recovery). Such a report names the object's type, which the
# runtime demangles with libstdc++'s __cxa_demangle and never frees: LeakSanitizer then reports
# those names as leaks at the exit (1 KiB, from realloc inside libstdc++, unsymbolized, so no
# suppression can name it). Leak checking is off in these few tests; the same failure paths,
# without the exhaustion, are checked for leaks by the failed-attempt tests. Outside a build with
# these sanitizers nothing reads the variables this changes.
set(CORVANE_DESCRIPTOR_EXHAUSTION_TESTS "*.RunningOutOfDescriptors*")
set(CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT_MODIFICATION
  "UBSAN_OPTIONS=string_append::halt_on_error=0"
  "ASAN_OPTIONS=string_append::detect_leaks=0")

# Gives the tests that gtest_discover_tests found under TEST_LIST `test_list` the environment
# above. gtest_discover_tests itself would pass each element of a property's list as a value of
# its own, so a script that CTest reads after the discovered tests (added to this directory's
# test files after them) sets it.
function(corvane_descriptor_exhaustion_environment test_list)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${test_list}_environment.cmake")
  file(WRITE "${script}" "if(${test_list})\n  set_tests_properties(\${${test_list}} PROPERTIES "
    "ENVIRONMENT_MODIFICATION \"${CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT_MODIFICATION}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
if(NOT CORVANE_SANITIZE)
  return()
endif()

set(sanitizer_environment "set(ENV{CORVANE_SANITIZER} 1)\n")
if(CORVANE_SANITIZE MATCHES "address")
  # Leaks are errors. A frame that a function left is poisoned, so a thread that still uses a
  # reference into it is caught. A preloaded library (a test's stand-in for a dlopen wrapper)
  # comes ahead of the runtime in the process's library list, which ASan would otherwise refuse.
  string(APPEND sanitizer_environment "set(ENV{ASAN_OPTIONS} \"detect_leaks=1:"
    "detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:"
    "verify_asan_link_order=0\")\n")
endif()
if(CORVANE_SANITIZE MATCHES "undefined")
  string(APPEND sanitizer_environment "set(ENV{UBSAN_OPTIONS} \"print_stacktrace=1:halt_on_error=1\")\n")
endif()
if(CORVANE_SANITIZE MATCHES "thread")
  string(APPEND sanitizer_environment "set(ENV{TSAN_OPTIONS} \"second_deadlock_stack=1:"
    "suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp\")\n")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/sanitizer_environment.cmake "${sanitizer_environment}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${PROJECT_BINARY_DIR}/sanitizer_environment.cmake)
