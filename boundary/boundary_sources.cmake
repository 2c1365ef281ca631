# Sources of the component library's boundary: the entry point, the factory, the projection of
# the USB class, and the callables over the host's callbacks.
target_sources(corvane_boundary PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/activation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_projection.cpp
)
