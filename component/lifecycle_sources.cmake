# Sources of listing, connecting, writing, reading and disconnecting.
target_sources(corvane_component_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/background_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disconnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_splitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write.cpp
)
