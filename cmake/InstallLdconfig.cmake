# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cmake --install after the base library is in place (see CorvalinLibrary.cmake): refreshes
# the dynamic linker's cache, or says why it did not and what to run.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()  # a staged install (a package build): the package's own trigger runs ldconfig
endif()
if(IS_ABSOLUTE "${_corvalin_libdir_relative}")
  set(_libdir "${_corvalin_libdir_relative}")
else()
  set(_libdir "${CMAKE_INSTALL_PREFIX}/${_corvalin_libdir_relative}")
endif()
find_program(_ldconfig ldconfig PATHS /sbin /usr/sbin)
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_ldconfig AND _uid STREQUAL "0")
  message(STATUS "Running ldconfig, so that programs find libcorvalin.so.1")
  execute_process(COMMAND ${_ldconfig} RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(WARNING "ldconfig failed (${_status}): run it by hand")
  endif()
  execute_process(COMMAND ${_ldconfig} -p OUTPUT_VARIABLE _cache)
  string(FIND "${_cache}" "${_libdir}/libcorvalin.so.1" _found)
  if(_found EQUAL -1)
    message(STATUS "${_libdir} is not a folder the dynamic linker searches: add it to a file in "
                   "/etc/ld.so.conf.d/ and run ldconfig, or set LD_LIBRARY_PATH=${_libdir}")
  endif()
else()
  message(STATUS "Run 'sudo ldconfig' so that programs find libcorvalin.so.1 in ${_libdir} (when "
                 "that folder is not one the dynamic linker searches, set LD_LIBRARY_PATH)")
endif()
