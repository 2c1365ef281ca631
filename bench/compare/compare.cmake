# The comparison behind ./run bench: Corvane beside a raw epoll + read() reader, Qt's QSerialPort,
# libserialport and pyserial on the same pseudo-terminals, in one table. compare_bench drives;
# each consumer runs as a child process of its own, so what it measures of itself is its own.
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

# The peers written in C and C++, built only by ./run bench (the target compare_peers), which
# installs their packages: the default build and its tests neither need nor build them. Where a
# peer's package is missing, its path stays empty with the reason, and compare_bench says so in
# a line of its table's header instead of running it.
add_custom_target(compare_peers)
find_package(Qt5 COMPONENTS Core SerialPort QUIET)
if(Qt5SerialPort_FOUND)
  add_executable(compare_qt_consumer EXCLUDE_FROM_ALL ${_compare}/qt_consumer.cpp)
  target_link_libraries(compare_qt_consumer PRIVATE Qt5::Core Qt5::SerialPort)
  add_dependencies(compare_peers compare_qt_consumer)
  set(_qt "$<TARGET_FILE:compare_qt_consumer>")
  set(_qt_missing "")
else()
  set(_qt "")
  set(_qt_missing "Qt 5's SerialPort module was not found when the build was configured (install qtbase5-dev and libqt5serialport5-dev)")
endif()
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(libserialport QUIET IMPORTED_TARGET libserialport)
endif()
if(libserialport_FOUND)
  add_executable(compare_libserialport_consumer EXCLUDE_FROM_ALL
    ${_compare}/libserialport_consumer.cpp)
  target_link_libraries(compare_libserialport_consumer PRIVATE PkgConfig::libserialport)
  add_library(compare_modem_line_shim MODULE EXCLUDE_FROM_ALL ${_compare}/modem_line_shim.c)
  target_link_libraries(compare_modem_line_shim PRIVATE ${CMAKE_DL_LIBS})
  # Its functions stand in for the C library's, so they are exported.
  set_target_properties(compare_modem_line_shim PROPERTIES C_VISIBILITY_PRESET default)
  add_dependencies(compare_peers compare_libserialport_consumer compare_modem_line_shim)
  set(_libserialport "$<TARGET_FILE:compare_libserialport_consumer>")
  set(_modem_line_shim "$<TARGET_FILE:compare_modem_line_shim>")
  set(_libserialport_missing "")
else()
  set(_libserialport "")
  set(_modem_line_shim "")
  set(_libserialport_missing "libserialport was not found when the build was configured (install libserialport-dev)")
endif()

add_executable(compare_bench ${_compare}/compare_bench.cpp)
target_link_libraries(compare_bench PRIVATE Threads::Threads)
target_compile_definitions(compare_bench PRIVATE
  CORVANE_RAW_CONSUMER="$<TARGET_FILE:compare_raw_consumer>"
  CORVANE_HOST_CONSUMER="$<TARGET_FILE:compare_corvane_consumer>"
  CORVANE_PYSERIAL_CONSUMER="${_compare}/pyserial_consumer.py"
  CORVANE_QT_CONSUMER="${_qt}"
  CORVANE_QT_MISSING="${_qt_missing}"
  CORVANE_LIBSERIALPORT_CONSUMER="${_libserialport}"
  CORVANE_MODEM_LINE_SHIM="${_modem_line_shim}"
  CORVANE_LIBSERIALPORT_MISSING="${_libserialport_missing}")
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
