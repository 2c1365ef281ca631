# Sources of the binary interface, added to corvane_platform: string handles, the calling
# thread's last failure, the main view's host functions, and the device record and device map
# objects.
target_sources(corvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/abi_async_operation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_information_abi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hstring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/last_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_view_exports.cpp
)
