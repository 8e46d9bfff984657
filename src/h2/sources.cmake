list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/frame_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/settings.cc
  ${CMAKE_CURRENT_LIST_DIR}/hpack/decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/hpack/dynamic_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/hpack/encoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/hpack/header_list.cc
  ${CMAKE_CURRENT_LIST_DIR}/hpack/static_table.cc
)
include(${CMAKE_CURRENT_LIST_DIR}/connection_sources.cmake)
