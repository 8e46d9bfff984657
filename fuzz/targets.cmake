# The fuzz targets; included by fuzz/CMakeLists.txt, or by fuzz/standalone.cmake
# at the end of the top-level file. Paths are relative to this file.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "WIRL_FUZZ needs clang (libFuzzer); configure with CXX=clang++-14 CC=clang-14")
endif()
if(WIRL_SANITIZE)
  message(FATAL_ERROR "WIRL_FUZZ brings its own sanitizers; configure it without WIRL_SANITIZE")
endif()

set(WIRL_FUZZ_SANITIZERS address,undefined)
set(WIRL_FUZZ_COMMON_FLAGS -fno-omit-frame-pointer -fno-sanitize-recover=all -g)

# The engines: coverage instrumentation without libFuzzer's main().
target_compile_options(wirl_core PRIVATE -fsanitize=fuzzer-no-link,${WIRL_FUZZ_SANITIZERS}
                                         ${WIRL_FUZZ_COMMON_FLAGS})

set(WIRL_FUZZ_HARNESSES
  fuzz_h1_server
  fuzz_h1_client
  fuzz_hpack_decoder
  fuzz_qpack_decoder
  fuzz_h3_frames
  fuzz_h3_connection
  fuzz_huffman
  fuzz_h2_frames
  fuzz_quic_datagram
  fuzz_quic_frames
  fuzz_quic_connection
  fuzz_transport_parameters
  fuzz_tls_client_hello
  fuzz_tls_server_flight
  fuzz_tls_certificate
  fuzz_tls_tickets
  fuzz_tls_x509
)
# The HTTP/2 connection gets its harness once its sources are part of the core.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/fuzz_h2_connection.cc AND
   EXISTS ${PROJECT_SOURCE_DIR}/src/h2/connection_sources.cmake)
  list(APPEND WIRL_FUZZ_HARNESSES fuzz_h2_connection)
endif()

add_custom_target(wirl_fuzz_all)
foreach(harness ${WIRL_FUZZ_HARNESSES})
  add_executable(${harness} ${CMAKE_CURRENT_LIST_DIR}/${harness}.cc)
  set_target_properties(${harness} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${harness} PRIVATE -fsanitize=fuzzer,${WIRL_FUZZ_SANITIZERS} ${WIRL_FUZZ_COMMON_FLAGS})
  target_link_options(${harness} PRIVATE -fsanitize=fuzzer,${WIRL_FUZZ_SANITIZERS})
  target_include_directories(${harness} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${harness} PRIVATE wirl_core)
  add_dependencies(wirl_fuzz_all ${harness})
endforeach()
