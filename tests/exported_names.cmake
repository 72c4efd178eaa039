# exported_names.cmake - the shared library's boundary, run by ctest in
# script mode: the names it exports (nm -D --defined-only) must be exactly
# the names include/mirelo.h declares with MIRELO_API. A name exported but
# not declared is an internal that leaked; a name declared but not exported
# is a call a program cannot link, and so is a declaration without the macro.
# Inputs: LIBRARY (the built shared library), HEADER (include/mirelo.h), NM.

cmake_minimum_required(VERSION 3.20)

file(READ "${HEADER}" header)
# Every declaration at the top level of the header carries the macro: one
# without it would be compiled hidden, and no program could link it.
# (Semicolons become commas first: CMake lists split at them.)
string(REPLACE ";" "," unlisted "${header}")
string(REGEX MATCHALL "\n[A-Za-z_][^\n]*" top_lines "${unlisted}")
foreach(line IN LISTS top_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^(typedef|struct|extern \"C\"|MIRELO_API|extern MIRELO_API)"
      OR NOT line MATCHES "[(,]")
    continue()
  endif()
  message(FATAL_ERROR "declared without MIRELO_API in ${HEADER}: ${line}")
endforeach()
# A declaration starts a line with MIRELO_API (or extern MIRELO_API) and
# names itself last before its parameters or its semicolon.
string(REGEX MATCHALL "\n(extern )?MIRELO_API [^(;]*" declarations "${header}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*[ \t\n]*$" name "${declaration}")
  string(STRIP "${name}" name)
  list(APPEND declared ${name})
endforeach()
list(LENGTH declared count)
if(count LESS 10)
  message(FATAL_ERROR "found only ${count} declarations in ${HEADER}: ${declared}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# Symbols the linker defines in every shared library.
set(linker_names _init _fini _edata _end __bss_start)
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name AND NOT name IN_LIST linker_names)
    list(APPEND exported ${name})
  endif()
endforeach()

if(NOT exported)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
set(leaked ${exported})
list(REMOVE_ITEM leaked ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(leaked OR missing)
  list(JOIN leaked "\n  " leaked)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "exported but not declared in mirelo.h:\n  ${leaked}\n"
    "declared in mirelo.h but not exported:\n  ${missing}")
endif()
list(LENGTH exported count)
message(STATUS "${count} names exported, each declared in mirelo.h")
