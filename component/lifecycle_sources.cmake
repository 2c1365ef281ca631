# Sources of listing, connecting, writing, reading and disconnecting.
target_sources(corvane_component PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/background_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disconnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_injection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_splitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write.cpp
)
