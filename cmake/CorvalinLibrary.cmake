# SPDX-License-Identifier: GPL-3.0-or-later
# The installed base library: every corvalin_component() as one shared library libcorvalin.so.N
# (SONAME from the major version) and one static libcorvalin.a, their public headers under
# include/corvalin/, a CMake package (find_package(Corvalin) gives Corvalin::Base, and
# Corvalin::BaseStatic) and corvalin.pc for pkg-config. Included after every component fragment;
# a new component is picked up from the lists its corvalin_component() call records.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(_components GLOBAL PROPERTY CORVALIN_BASE_COMPONENTS)
get_property(_headers GLOBAL PROPERTY CORVALIN_BASE_HEADERS)
get_property(_libs GLOBAL PROPERTY CORVALIN_BASE_LIBS)
list(REMOVE_DUPLICATES _libs)

# The umbrella the project's own programs link: the components as they are.
add_library(CorvalinBase INTERFACE)
target_link_libraries(CorvalinBase INTERFACE ${_components})

if(CORVALIN_TESTS)
  list(JOIN _headers ";" _header_list)
  add_test(NAME BaseHeaders
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} "-DHEADERS=${_header_list}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckHeaders.cmake)
endif()

# The libFuzzer build instruments everything for one program at a time: no libraries to install.
if(CORVALIN_FUZZ)
  return()
endif()

set(_objects "")
foreach(component IN LISTS _components)
  list(APPEND _objects $<TARGET_OBJECTS:${component}>)
endforeach()

# What a static link needs besides the archive: the outside libraries as -l names, for
# corvalin.pc's Libs.private and Corvalin::BaseStatic.
set(_static_names "")
foreach(lib IN LISTS _libs)
  if(lib MATCHES "^PkgConfig::(.+)$")
    list(APPEND _static_names ${${CMAKE_MATCH_1}_LIBRARIES})
  endif()
endforeach()
list(REMOVE_DUPLICATES _static_names)

set(_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/corvalin)

add_library(CorvalinBaseShared SHARED ${_objects})
target_link_libraries(CorvalinBaseShared PRIVATE ${_libs})
target_include_directories(CorvalinBaseShared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/Sources> $<INSTALL_INTERFACE:${_include_dir}>)
target_compile_features(CorvalinBaseShared INTERFACE cxx_std_20)
set_target_properties(CorvalinBaseShared PROPERTIES
  OUTPUT_NAME corvalin VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME Base)
if(NOT CORVALIN_SANITIZE)
  target_link_options(CorvalinBaseShared PRIVATE -Wl,--no-undefined)
endif()
add_library(Corvalin::Base ALIAS CorvalinBaseShared)

add_library(CorvalinBaseStatic STATIC ${_objects})
target_link_libraries(CorvalinBaseStatic INTERFACE ${_static_names})
target_include_directories(CorvalinBaseStatic INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/Sources> $<INSTALL_INTERFACE:${_include_dir}>)
target_compile_features(CorvalinBaseStatic INTERFACE cxx_std_20)
set_target_properties(CorvalinBaseStatic PROPERTIES OUTPUT_NAME corvalin EXPORT_NAME BaseStatic)
add_library(Corvalin::BaseStatic ALIAS CorvalinBaseStatic)

install(TARGETS CorvalinBaseShared CorvalinBaseStatic EXPORT CorvalinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
foreach(header IN LISTS _headers)
  string(REGEX REPLACE "^Sources/" "" _relative "${header}")
  get_filename_component(_folder "${_relative}" DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${_include_dir}/${_folder}
          COMPONENT Development)
endforeach()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Corvalin)
install(EXPORT CorvalinTargets NAMESPACE Corvalin:: DESTINATION ${_cmake_dir}
        COMPONENT Development)
configure_package_config_file(cmake/package/CorvalinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/CorvalinConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/CorvalinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/CorvalinConfig.cmake
              ${PROJECT_BINARY_DIR}/package/CorvalinConfigVersion.cmake
        DESTINATION ${_cmake_dir} COMPONENT Development)

list(TRANSFORM _static_names PREPEND "-l" OUTPUT_VARIABLE _libs_private)
string(JOIN " " CORVALIN_PC_LIBS_PRIVATE ${_libs_private})
configure_file(cmake/package/corvalin.pc.in ${PROJECT_BINARY_DIR}/package/corvalin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/corvalin.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# A hand install works like the package: the dynamic linker's cache must learn of libcorvalin.so.1,
# or a program linked with it fails with "cannot open shared object file" until ldconfig runs.
# Installing as root straight into the system (no DESTDIR, which packaging uses) runs ldconfig;
# otherwise the install says what to do.
install(CODE "set(_corvalin_libdir_relative \"${CMAKE_INSTALL_LIBDIR}\")")
install(SCRIPT cmake/InstallLdconfig.cmake)
