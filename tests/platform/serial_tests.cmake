# Tests of the serial services, added to platform_tests.
target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_access_information_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_information_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_watcher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_device_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tty_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_properties_test.cpp
  # The library keeps these internal (hidden); the tests of the tty policy, the udev mapping and
  # the system listing compile them in to call them directly.
  ${PROJECT_SOURCE_DIR}/platform/device_sources.cpp
  ${PROJECT_SOURCE_DIR}/platform/tty_policy.cpp
  ${PROJECT_SOURCE_DIR}/platform/udev_properties.cpp
  ${PROJECT_SOURCE_DIR}/platform/udev_source.cpp
)
target_link_libraries(platform_tests PRIVATE PkgConfig::UDEV)
