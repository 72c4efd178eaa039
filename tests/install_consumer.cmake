# install_consumer.cmake - the packaging test, run by ctest in script mode:
# installs the build into a fresh prefix, checks what landed there, builds
# tests/consumer against it with find_package (shared and static targets)
# and with pkg-config (shared and static), and runs every program.
# Inputs: BUILD_DIR, SOURCE_DIR (tests/consumer), WORK_DIR, LIBDIR, BINDIR,
# INCLUDEDIR, C_COMPILER, SANITIZE (may be empty).

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumer program)
  run(${program})
  if(NOT run_output MATCHES "^mirelo 1\\.[0-9]+\\.[0-9]+: peak [1-9]")
    message(FATAL_ERROR "${program} printed: ${run_output}")
  endif()
  message(STATUS "${program}: ${run_output}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(installed
    "${INCLUDEDIR}/mirelo.h" "${LIBDIR}/libmirelo.a" "${LIBDIR}/libmirelo.so"
    "${LIBDIR}/pkgconfig/mirelo.pc" "${LIBDIR}/cmake/mirelo/mireloConfig.cmake"
    "${LIBDIR}/cmake/mirelo/mireloConfigVersion.cmake" "${BINDIR}/mirelo")
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(EXISTS "${BUILD_DIR}/demo/mirelo_demo" AND NOT EXISTS "${prefix}/${BINDIR}/mirelo_demo")
  message(FATAL_ERROR "the demo program was not installed")
endif()
run("${prefix}/${BINDIR}/mirelo" --version)
if(NOT run_output MATCHES "^mirelo 1\\.")
  message(FATAL_ERROR "installed mirelo --version printed: ${run_output}")
endif()

# An instrumented library needs the same instrumentation in the program.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

# find_package, both imported targets.
set(cmake_build "${WORK_DIR}/find_package")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${cmake_build}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build "${cmake_build}")
expect_consumer("${cmake_build}/consumer_shared")
expect_consumer("${cmake_build}/consumer_static")

# pkg-config, shared and --static (the archive named so the linker cannot
# pick the shared library instead).
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(${PKG_CONFIG} --cflags --libs mirelo)
separate_arguments(shared_flags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --static --libs-only-other --libs-only-L mirelo)
separate_arguments(static_other UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --static --libs-only-l mirelo)
string(REPLACE "-lmirelo" "-l:libmirelo.a" static_libs "${run_output}")
separate_arguments(static_libs UNIX_COMMAND "${static_libs}")
run(${PKG_CONFIG} --cflags mirelo)
separate_arguments(cflags UNIX_COMMAND "${run_output}")
separate_arguments(sanitize_flags UNIX_COMMAND "${flags}")
run("${C_COMPILER}" ${sanitize_flags} ${cflags} "${SOURCE_DIR}/consumer.c"
    -o "${WORK_DIR}/pkgconfig_shared" ${shared_flags} "-Wl,-rpath,${prefix}/${LIBDIR}")
expect_consumer("${WORK_DIR}/pkgconfig_shared")
run("${C_COMPILER}" ${sanitize_flags} ${cflags} "${SOURCE_DIR}/consumer.c"
    -o "${WORK_DIR}/pkgconfig_static" ${static_other} ${static_libs})
expect_consumer("${WORK_DIR}/pkgconfig_static")
