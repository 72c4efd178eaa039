# install_consumer.cmake - the packaging test, run by ctest in script mode:
# installs a build into a fresh prefix, checks what landed there, builds
# tests/consumer against it with find_package (shared and static targets)
# and with pkg-config (mirelo, and mirelo-static for the archive), checks
# that each program links the library it asked for, and runs every program.
# Inputs: BUILD_DIR, SOURCE_DIR (tests/consumer), WORK_DIR, LIBDIR, BINDIR,
# INCLUDEDIR, DATADIR, MANDIR, C_COMPILER, OBJDUMP, SANITIZE (may be empty),
# PROGRAMS (ON: the build installs the player and its man page, the demo and
# its module, and the module-to-header tool), DEVICE (OFF: a build without
# the device, whose packages must ask for no SDL2 and no pkg-config).

cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake)

set(consumer_args "")
if(NOT DEVICE)
  set(consumer_args no-device)
endif()

# Runs the program and checks what it printed and which Mirelo it links:
# the shared library (shared true) or the archive, linked in.
function(expect_consumer program shared)
  run(${program} ${consumer_args})
  if(NOT run_output MATCHES "^mirelo 1\\.[0-9]+\\.[0-9]+: peak [1-9]")
    message(FATAL_ERROR "${program} printed: ${run_output}")
  endif()
  run(${OBJDUMP} -p ${program})
  if(shared AND NOT run_output MATCHES "NEEDED +libmirelo\\.so")
    message(FATAL_ERROR "${program} does not link the shared library")
  elseif(NOT shared AND run_output MATCHES "NEEDED +libmirelo")
    message(FATAL_ERROR "${program} links the shared library, not the archive")
  endif()
  if(shared)
    message(STATUS "${program}: links the shared library")
  else()
    message(STATUS "${program}: links the archive")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

set(expected "${INCLUDEDIR}/mirelo.h" "${LIBDIR}/libmirelo.a" "${LIBDIR}/libmirelo.so"
  "${LIBDIR}/pkgconfig/mirelo.pc" "${LIBDIR}/pkgconfig/mirelo-static.pc"
  "${LIBDIR}/cmake/mirelo/mireloConfig.cmake" "${LIBDIR}/cmake/mirelo/mireloConfigVersion.cmake")
if(PROGRAMS)
  list(APPEND expected "${BINDIR}/mirelo" "${BINDIR}/mirelo_demo" "${BINDIR}/mirelo-bin2header"
    "${DATADIR}/mirelo/mirelo_demo.xm" "${MANDIR}/man1/mirelo.1")
endif()
foreach(installed IN LISTS expected)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The public header alone: the library's internals stay in the source tree.
file(GLOB_RECURSE headers RELATIVE "${prefix}/${INCLUDEDIR}" "${prefix}/${INCLUDEDIR}/*")
if(NOT headers STREQUAL "mirelo.h")
  message(FATAL_ERROR "installed headers: ${headers} (only mirelo.h belongs there)")
endif()
if(PROGRAMS)
  run("${prefix}/${BINDIR}/mirelo" --version)
  if(NOT run_output MATCHES "^mirelo 1\\.")
    message(FATAL_ERROR "installed mirelo --version printed: ${run_output}")
  endif()
endif()

# An instrumented library needs the same instrumentation in the program.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

# find_package, both imported targets. Without the device the package must
# not look for pkg-config or SDL2.
set(cmake_build "${WORK_DIR}/find_package")
set(no_device_flags "")
if(NOT DEVICE)
  set(no_device_flags -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON)
endif()
# With the programs installed, a C program also embeds the installed demo
# module through the installed mirelo-bin2header.
set(module_flags "")
if(PROGRAMS)
  set(module_flags "-DMIRELO_MODULE=${prefix}/${DATADIR}/mirelo/mirelo_demo.xm")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${cmake_build}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}" ${no_device_flags}
    ${module_flags})
run(${CMAKE_COMMAND} --build "${cmake_build}")
expect_consumer("${cmake_build}/consumer_shared" TRUE)
expect_consumer("${cmake_build}/consumer_static" FALSE)
if(PROGRAMS)
  run("${cmake_build}/consumer_embedded")
  if(NOT run_output MATCHES "^mirelo 1\\.[0-9]+\\.[0-9]+: peak [1-9]")
    message(FATAL_ERROR "consumer_embedded printed: ${run_output}")
  endif()
endif()

# pkg-config: mirelo for the shared library, mirelo-static --static for the
# archive, both exactly as the README gives them. Without the device only
# the installed files are searched, so a package asking for sdl2 fails.
find_program(PKG_CONFIG pkg-config REQUIRED)
if(DEVICE)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
endif()
separate_arguments(sanitize_flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --cflags mirelo)
separate_arguments(cflags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --libs mirelo)
separate_arguments(shared_libs UNIX_COMMAND "${run_output}")
run("${C_COMPILER}" ${sanitize_flags} ${cflags} "${SOURCE_DIR}/consumer.c"
    -o "${WORK_DIR}/pkgconfig_shared" ${shared_libs} "-Wl,-rpath,${prefix}/${LIBDIR}")
expect_consumer("${WORK_DIR}/pkgconfig_shared" TRUE)
# No run path here: a program that linked the shared library would not start.
run(${PKG_CONFIG} --cflags mirelo-static)
separate_arguments(cflags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --static --libs mirelo-static)
separate_arguments(static_libs UNIX_COMMAND "${run_output}")
run("${C_COMPILER}" ${sanitize_flags} ${cflags} "${SOURCE_DIR}/consumer.c"
    -o "${WORK_DIR}/pkgconfig_static" ${static_libs})
expect_consumer("${WORK_DIR}/pkgconfig_static" FALSE)
