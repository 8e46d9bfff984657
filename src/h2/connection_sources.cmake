# The HTTP/2 connection engine: event pump, streams, flow control, upgrade.
list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_receive.cc
  ${CMAKE_CURRENT_LIST_DIR}/header_blocks.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_receive.cc
  ${CMAKE_CURRENT_LIST_DIR}/flow_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/parked_body.cc
  ${CMAKE_CURRENT_LIST_DIR}/send.cc
  ${CMAKE_CURRENT_LIST_DIR}/send_fields.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/upgrade.cc
  ${CMAKE_CURRENT_LIST_DIR}/http2_settings_header.cc
)
