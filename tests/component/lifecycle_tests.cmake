# Tests of listing, connecting, writing, reading and disconnecting.
target_sources(component_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/background_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disconnection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_port_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unplug_during_connection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_test.cpp
)
target_sources(component_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/line_speed.cpp)
# It includes the kernel's termios header, which cannot share a unit with the C library's.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/line_speed.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
