# The comparison behind ./run bench: Corvane beside a raw epoll + read() reader and pyserial on
# the same pseudo-terminals, in one table. compare_bench drives; each consumer runs as a child
# process of its own, so what it measures of itself is its own.
set(_compare ${CMAKE_CURRENT_LIST_DIR})

# The floor: links nothing of Corvane.
add_executable(compare_raw_consumer ${_compare}/raw_consumer.cpp)

# Corvane as a host uses it: the platform library linked, the component library loaded with
# dlopen by its path in this build tree.
add_executable(compare_corvane_consumer ${_compare}/corvane_consumer.cpp)
target_link_libraries(compare_corvane_consumer PRIVATE corvane_platform)
target_compile_definitions(compare_corvane_consumer PRIVATE
  CORVANE_COMPONENT_PATH="$<TARGET_FILE:corvane>")
add_dependencies(compare_corvane_consumer corvane)

add_executable(compare_bench ${_compare}/compare_bench.cpp)
target_compile_definitions(compare_bench PRIVATE
  CORVANE_RAW_CONSUMER="$<TARGET_FILE:compare_raw_consumer>"
  CORVANE_HOST_CONSUMER="$<TARGET_FILE:compare_corvane_consumer>"
  CORVANE_PYSERIAL_CONSUMER="${_compare}/pyserial_consumer.py")
add_dependencies(compare_bench compare_raw_consumer compare_corvane_consumer)

# CI runs the comparison in its tiny mode: it checks that every consumer runs and the table is
# printed (compare_bench exits 0 only then), nothing about speed.
if(CORVANE_TESTS)
  add_test(NAME bench.compare_smoke COMMAND compare_bench --smoke)
  set_tests_properties(bench.compare_smoke PROPERTIES
    ENVIRONMENT "CORVANE_SYSTEM_PORTS=off" TIMEOUT 120
    # Its idle figure opens and closes ptys continuously; tests that follow pty numbers run
    # apart from it.
    RUN_SERIAL TRUE)
endif()
