set(WIRL_MODULE_DEFINITIONS)
set(WIRL_MODULE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/module.cc
  ${CMAKE_CURRENT_LIST_DIR}/errors.cc
  ${CMAKE_CURRENT_LIST_DIR}/events.cc
  ${CMAKE_CURRENT_LIST_DIR}/header_block.cc
  ${CMAKE_CURRENT_LIST_DIR}/header_list.cc
  ${CMAKE_CURRENT_LIST_DIR}/shared_bytes.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/h1_connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/results.cc
  ${CMAKE_CURRENT_LIST_DIR}/quic_functions.cc
)
# The HTTP/2 binding joins when the HTTP/2 connection engine is built
# (src/h2/connection_sources.cmake sets WIRL_H2_ENGINE).
if(WIRL_H2_ENGINE)
  list(APPEND WIRL_MODULE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/h2_connection.cc
    ${CMAKE_CURRENT_LIST_DIR}/h2_errors.cc
  )
  list(APPEND WIRL_MODULE_DEFINITIONS WIRL_WITH_H2)
endif()
if("tls" IN_LIST WIRL_SUBSYSTEMS)
  list(APPEND WIRL_MODULE_DEFINITIONS WIRL_WITH_TLS)
endif()
