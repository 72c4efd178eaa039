# loaded_on_demand.cmake - run by ctest in script mode: the programs and the
# shared library load SDL2 and libsndfile themselves when they first need
# them (a device, a WAV/FLAC/Ogg file), so none of them names either among
# the libraries mapped at start-up. Inputs: OBJDUMP, FILES (a ;-list).
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake)

foreach(file IN LISTS FILES)
  run(${OBJDUMP} -p ${file})
  if(run_output MATCHES "NEEDED +(libSDL2[^\n]*|libsndfile[^\n]*)")
    message(FATAL_ERROR "${file} is linked with ${CMAKE_MATCH_1}, loaded at every start")
  endif()
  message(STATUS "${file}: neither SDL2 nor libsndfile at start-up")
endforeach()
