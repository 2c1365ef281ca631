# The environment of every test in a sanitizer build (CORVANE_SANITIZE, the asan and tsan
# presets), appended to CORVANE_TEST_ENVIRONMENT, so that a plain ctest in such a tree runs as
# ./run sanitize does. CORVANE_SANITIZER=1 tells a test that runs long to run a shorter version
# of itself (fewer rounds, never fewer cases); the programs the tests start inherit it all.
#
# The tests that use up the process's file descriptors on purpose are named by
# CORVANE_DESCRIPTOR_EXHAUSTION_TESTS (a GoogleTest filter); they run with
# CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT, which adds the suppressions only they need.
set(CORVANE_DESCRIPTOR_EXHAUSTION_TESTS "*.RunningOutOfDescriptors*")
set(CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT "${CORVANE_TEST_ENVIRONMENT}")
if(NOT CORVANE_SANITIZE)
  return()
endif()

set(sanitizers_dir ${CMAKE_CURRENT_LIST_DIR})
list(APPEND CORVANE_TEST_ENVIRONMENT "CORVANE_SANITIZER=1")
if(CORVANE_SANITIZE MATCHES "address")
  # Leaks are errors. A frame that a function left is poisoned, so a thread that still uses a
  # reference into it is caught. Preloaded libraries (a test's stand-in for a dlopen wrapper)
  # come ahead of the runtime in the process's library list, which ASan would otherwise refuse.
  list(APPEND CORVANE_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:verify_asan_link_order=0:strict_string_checks=1:check_initialization_order=1")
endif()
if(CORVANE_SANITIZE MATCHES "undefined")
  set(ubsan_options "print_stacktrace=1:halt_on_error=1")
  list(APPEND CORVANE_TEST_ENVIRONMENT "UBSAN_OPTIONS=${ubsan_options}")
endif()
if(CORVANE_SANITIZE MATCHES "thread")
  list(APPEND CORVANE_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${sanitizers_dir}/tsan.supp:second_deadlock_stack=1:history_size=4")
endif()
set(CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT "${CORVANE_TEST_ENVIRONMENT}")
if(CORVANE_SANITIZE MATCHES "undefined")
  list(APPEND CORVANE_DESCRIPTOR_EXHAUSTION_ENVIRONMENT
    "UBSAN_OPTIONS=${ubsan_options}:suppressions=${sanitizers_dir}/ubsan_descriptor_exhaustion.supp")
endif()
