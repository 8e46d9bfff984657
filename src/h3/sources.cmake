# HTTP/3: the engine behind H3Connection, on top of the QUIC connection, and
# QPACK, the field compression it uses.
list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/control_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/events.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame.cc
  ${CMAKE_CURRENT_LIST_DIR}/layer.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_receive.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_send.cc
  ${CMAKE_CURRENT_LIST_DIR}/uni_streams.cc
  ${CMAKE_CURRENT_LIST_DIR}/qpack/decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/qpack/decoder_encoder_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/qpack/dynamic_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/qpack/encoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/qpack/static_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/qpack/string_literal.cc
)
