# SPDX-License-Identifier: GPL-2.0-or-later
# Compiles PROBE with the include directories listed in SETTINGS; succeeds only when the compiler
# refuses it because the header ABOVE is not found.
include(${SETTINGS})
set(flags -std=c++17 -fPIC -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND ${COMPILER} ${flags} -x c++ ${PROBE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" above_re "${ABOVE}")
if(rc EQUAL 0)
  message(FATAL_ERROR "${ABOVE} was reached: the include compiled")
elseif(NOT err MATCHES "${above_re}'?:? (No such file or directory|file not found)")
  message(FATAL_ERROR "the probe failed, but not on ${ABOVE} missing:\n${err}")
endif()
message(STATUS "${ABOVE} is out of reach, as it should be")
