# play_configure.cmake - `make play` on a machine with only the demo's
# packages, run by ctest in script mode: the recipe (as make -n prints it)
# installs no package of the player or the tests, configures with the tests,
# the benchmarks, the fuzz targets and the player off, and builds the demo
# alone; and that very configure succeeds with every other package out of
# reach (pkg-config sees sdl2 alone).
# Inputs: PROJECT_DIR, WORK_DIR, MAKE.

cmake_minimum_required(VERSION 3.20)

function(fail what)
  message(FATAL_ERROR "make play: ${what}\n--- make -n play:\n${recipe}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/pkgconfig")
set(build "${WORK_DIR}/build")
execute_process(COMMAND "${MAKE}" --no-print-directory -n play "BUILD=${build}" JOBS=2
  WORKING_DIRECTORY "${PROJECT_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE recipe
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  fail("make -n failed: ${errors}")
endif()

string(REGEX MATCH "install-deps.sh[^\n]*" deps "${recipe}")
if(NOT deps MATCHES "libsdl2-dev")
  fail("does not install the demo's packages")
endif()
foreach(package libgtest-dev libgmock-dev libbenchmark-dev clang libsndfile1-dev libcli11-dev)
  if(deps MATCHES " ${package}( |$)")
    fail("installs ${package}, which the demo does not need")
  endif()
endforeach()

string(REGEX MATCH "cmake -S [^\n]*" configure "${recipe}")
foreach(option MIRELO_TESTS MIRELO_BENCH MIRELO_FUZZ MIRELO_PLAYER)
  if(NOT configure MATCHES "-D${option}=OFF")
    fail("configures without -D${option}=OFF")
  endif()
endforeach()
if(NOT recipe MATCHES "cmake --build [^\n]* --target mirelo_demo")
  fail("builds more than the demo")
endif()

# The recipe's own configure line, with the player's and the tests' packages
# out of reach.
execute_process(COMMAND pkg-config --variable=pcfiledir sdl2 OUTPUT_VARIABLE pcdir
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT pcdir OR NOT EXISTS "${pcdir}/sdl2.pc")
  fail("pkg-config does not find sdl2 here, which the demo needs")
endif()
file(COPY "${pcdir}/sdl2.pc" DESTINATION "${WORK_DIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${WORK_DIR}/pkgconfig")
separate_arguments(command UNIX_COMMAND "${configure}")
execute_process(COMMAND ${command} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
  WORKING_DIRECTORY "${PROJECT_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  fail("its configure needs more than the demo's packages:\n${out}\n${errors}")
endif()
message(STATUS "make play: ${deps}; configures with the demo's packages alone")
