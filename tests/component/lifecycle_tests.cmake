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
