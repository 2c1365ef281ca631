# Sources of the serial services, added to corvane_platform.
target_sources(corvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_access_information.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_information.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/termios_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tty_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_port_source.cpp
)
