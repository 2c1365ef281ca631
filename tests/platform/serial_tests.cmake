# Tests of the serial services, added to platform_tests.
target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/serial_device_test.cpp
)
