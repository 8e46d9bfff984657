list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/field_line.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_target.cc
  ${CMAKE_CURRENT_LIST_DIR}/head_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/chunked_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/serializer.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine.cc
)
