# library_only.cmake - the library alone, run by ctest in script mode:
# configures a build with the player, the demo, the tests and the device off
# while pkg-config, SDL2, libsndfile, CLI11, GoogleTest and Google Benchmark
# are out of reach, builds it, checks that neither library needs SDL2 and
# that the shared one exports only the public header's names, and installs
# it for the consumer test without the device.
# Inputs: PROJECT_DIR, WORK_DIR, C_COMPILER, CXX_COMPILER, NM, OBJDUMP, JOBS,
# LIBDIR, BINDIR, INCLUDEDIR.

cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/nothing")
set(build "${WORK_DIR}/build")
set(ENV{PKG_CONFIG_LIBDIR} "${WORK_DIR}/nothing")
set(ENV{PKG_CONFIG_PATH} "")
run(${CMAKE_COMMAND} -S "${PROJECT_DIR}" -B "${build}" -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  -DMIRELO_PLAYER=OFF -DMIRELO_DEMO=OFF -DMIRELO_TESTS=OFF -DMIRELO_DEVICE=OFF
  -DMIRELO_WERROR=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_SDL2=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
run(${CMAKE_COMMAND} --build "${build}" -j${JOBS})

file(GLOB shared "${build}/lib/libmirelo.so.*.*.*")
set(archive "${build}/lib/libmirelo.a")
if(NOT shared OR NOT EXISTS "${archive}")
  message(FATAL_ERROR "the library-only build made no libmirelo.so or libmirelo.a")
endif()
# Only the libraries: nothing else of the project is built.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${build}/*")
foreach(file IN LISTS programs)
  if(IS_DIRECTORY "${file}" OR file MATCHES "/CMakeFiles/")
    continue()
  endif()
  execute_process(COMMAND test -x "${file}" RESULT_VARIABLE not_executable)
  if(not_executable EQUAL 0 AND NOT file MATCHES "/lib/libmirelo\\.so")
    message(FATAL_ERROR "the library-only build made a program: ${file}")
  endif()
endforeach()
run(${OBJDUMP} -p "${shared}")
if(run_output MATCHES "NEEDED +libSDL2")
  message(FATAL_ERROR "a library without the device links SDL2")
endif()
run(${NM} -u "${archive}")
if(run_output MATCHES "SDL_")
  message(FATAL_ERROR "a library without the device calls SDL")
endif()
run(${CMAKE_COMMAND} "-DLIBRARY=${shared}" "-DHEADER=${PROJECT_DIR}/include/mirelo.h"
  "-DNM=${NM}" -P "${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake")

run(${CMAKE_COMMAND} "-DBUILD_DIR=${build}" "-DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer"
  "-DWORK_DIR=${WORK_DIR}/install_consumer" "-DLIBDIR=${LIBDIR}" "-DBINDIR=${BINDIR}"
  "-DINCLUDEDIR=${INCLUDEDIR}" "-DC_COMPILER=${C_COMPILER}" "-DOBJDUMP=${OBJDUMP}"
  -DPROGRAMS=OFF -DDEVICE=OFF -P "${CMAKE_CURRENT_LIST_DIR}/install_consumer.cmake")
message(STATUS "library alone: built with a compiler and CMake only, no SDL2, consumers run")
