# Lets fuzz/run.sh build the harnesses whether or not the top-level
# CMakeLists.txt adds the fuzz directory itself: passed as
# CMAKE_PROJECT_INCLUDE, it defers including fuzz/targets.cmake to the end of
# the top-level file (when wirl_core exists) and skips it when the top level
# already added the targets.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _wirl_fuzz_add_once)
function(_wirl_fuzz_add_once)
  if(WIRL_FUZZ AND NOT TARGET wirl_fuzz_all)
    include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
  endif()
endfunction()
