# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a manual page from a program's own --help and --version texts, so the page cannot drift
# from them. With SUBCOMMANDS, every subcommand listed under "Subcommands:" in --help gets a
# section holding its own "PROGRAM SUBCOMMAND --help" text.
#   cmake -DPROGRAM=<path> -DNAME=<one-line description> -DOUTPUT=<file.1> [-DSUBCOMMANDS=ON]
#         [-DSEE_ALSO=<text>] -P ManPage.cmake
find_program(HELP2MAN help2man REQUIRED)
# The texts hold typographic quotes and ellipses, which GLib writes only in a UTF-8 locale.
set(ENV{LC_ALL} C.UTF-8)
# The manual is the English text, whatever languages the builder's environment asks for.
unset(ENV{LANGUAGE})
get_filename_component(_command "${PROGRAM}" NAME)
set(_include "${OUTPUT}.h2m")
file(WRITE "${_include}" "")

if(SUBCOMMANDS)
  execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE _help RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed")
  endif()
  string(REGEX MATCHALL "\n  [a-z][a-z-]*  " _lines "${_help}")
  file(APPEND "${_include}" "[SUBCOMMANDS]\n")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _name)
    execute_process(COMMAND "${PROGRAM}" ${_name} --help OUTPUT_VARIABLE _text
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${_name} --help failed")
    endif()
    # roff: a backslash is written as \e, a line starting with a dot or quote is escaped.
    string(REPLACE "\\" "\\e" _text "${_text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _text "${_text}")
    file(APPEND "${_include}" ".SS \"${_command} ${_name}\"\n.nf\n${_text}.fi\n")
  endforeach()
endif()
if(SEE_ALSO)
  file(APPEND "${_include}" "[SEE ALSO]\n${SEE_ALSO}\n")
endif()

execute_process(
  COMMAND "${HELP2MAN}" --locale=C.UTF-8 --no-info --no-discard-stderr --section=1 "--name=${NAME}"
          "--include=${_include}" "--output=${OUTPUT}" "${PROGRAM}"
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}")
endif()
