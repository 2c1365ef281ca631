# Installation as Linux users expect it: the platform library with its SONAME links, the
# component library that hosts load by name, the public C and C++ headers, the programs, a CMake
# package (find_package(Corvane)) and pkg-config files.
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)

# The platform library: hosts link it (string handles, the main view). The header folder goes
# into the imported target's include path.
set_target_properties(corvane_platform PROPERTIES EXPORT_NAME platform)
install(TARGETS corvane_platform EXPORT CorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The component library: loaded with dlopen, never linked. Its imported target, Corvane::component,
# names the installed file for a host's build.
set(CORVANE_COMPONENT_FILE_NAME "")
if(TARGET corvane)
  set_target_properties(corvane PROPERTIES EXPORT_NAME component)
  install(TARGETS corvane EXPORT CorvaneTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  get_target_property(_corvane_component_type corvane TYPE)
  if(_corvane_component_type STREQUAL "SHARED_LIBRARY")
    set(CORVANE_COMPONENT_FILE_NAME "$<TARGET_SONAME_FILE_NAME:corvane>")
  else()
    set(CORVANE_COMPONENT_FILE_NAME "$<TARGET_FILE_NAME:corvane>")
  endif()
endif()

# The programs: the terminal and the virtual board, exported too, so that a host's own tests can
# start a virtual board as Corvane::corvane-board.
foreach(_corvane_program corvane_cli corvane-board)
  if(TARGET ${_corvane_program})
    install(TARGETS ${_corvane_program} EXPORT CorvaneTargets
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The public headers: the C headers of the binary interface and the C++ projection over them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/corvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT CorvaneTargets NAMESPACE Corvane:: DESTINATION ${CORVANE_CMAKE_DIR})

# The package configuration is made in two steps: configure_package_config_file fills in the
# relocatable paths, then file(GENERATE) evaluates the component library's file name, which is
# known only at generation time.
set(CORVANE_COMPONENT_INSTALL_PATH ${CMAKE_INSTALL_LIBDIR}/${CORVANE_COMPONENT_FILE_NAME})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/CorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/CorvaneConfig.cmake.genex
  INSTALL_DESTINATION ${CORVANE_CMAKE_DIR}
  PATH_VARS CORVANE_COMPONENT_INSTALL_PATH CMAKE_INSTALL_BINDIR)
file(GENERATE
  OUTPUT ${PROJECT_BINARY_DIR}/cmake/CorvaneConfig.cmake
  INPUT ${PROJECT_BINARY_DIR}/cmake/CorvaneConfig.cmake.genex)
# Hosts of version 0.x get no compatibility promise beyond the same minor version.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/CorvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
# The license travels with the package: the file beside the package's version file, its name in
# the package's variable Corvane_LICENSE, and the file again in the documentation folder.
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/CorvaneConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/CorvaneConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CORVANE_CMAKE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config: corvane-platform for the library a host links; corvane for the component library,
# whose installed path is its variable component_library. The files find the prefix from their
# own place (pkg-config's pcfiledir), so that an installed tree can be moved, and installing with
# --prefix works.
file(RELATIVE_PATH CORVANE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" CORVANE_PC_TO_PREFIX "${CORVANE_PC_TO_PREFIX}")
foreach(_corvane_pc corvane-platform corvane)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_corvane_pc}.pc.in
    ${PROJECT_BINARY_DIR}/cmake/${_corvane_pc}.pc.genex @ONLY)
  file(GENERATE
    OUTPUT ${PROJECT_BINARY_DIR}/cmake/${_corvane_pc}.pc
    INPUT ${PROJECT_BINARY_DIR}/cmake/${_corvane_pc}.pc.genex)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/${_corvane_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The Python package (python/corvane, pure Python over ctypes), installed beside the libraries:
# by default in lib/python3/dist-packages, where Debian's python3 looks for a /usr install (for
# another prefix, point CORVANE_PYTHON_INSTALL_DIR at that python's dist-packages, or add the
# folder to PYTHONPATH). The package finds the libraries through _location.py, written at install
# time with the way from the package's folder to the library folder, so the tree can be moved.
set(CORVANE_PYTHON_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/python3/dist-packages"
  CACHE STRING "Where cmake --install puts the Python package corvane")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/corvane
  DESTINATION ${CORVANE_PYTHON_INSTALL_DIR}
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE
  PATTERN "_location.py" EXCLUDE)
install(CODE "
  set(_corvane_py \"${CORVANE_PYTHON_INSTALL_DIR}/corvane\")
  if(NOT IS_ABSOLUTE \"\${_corvane_py}\")
    set(_corvane_py \"\${CMAKE_INSTALL_PREFIX}/\${_corvane_py}\")
  endif()
  set(_corvane_lib \"${CMAKE_INSTALL_LIBDIR}\")
  if(NOT IS_ABSOLUTE \"\${_corvane_lib}\")
    set(_corvane_lib \"\${CMAKE_INSTALL_PREFIX}/\${_corvane_lib}\")
  endif()
  file(RELATIVE_PATH _corvane_rel \"\${_corvane_py}\" \"\${_corvane_lib}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_corvane_py}/_location.py\")
  file(WRITE \"\$ENV{DESTDIR}\${_corvane_py}/_location.py\"
    \"# Written by cmake --install: the library folder, relative to this package's folder.\\nLIBRARY_FOLDER = \\\"\${_corvane_rel}\\\"\\n\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${_corvane_py}/_location.py\")
")
