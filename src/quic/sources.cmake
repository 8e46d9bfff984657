# QUIC transport: packets, frames, transport parameters, and the connection:
# acknowledgement tracking, sent-packet records, reassembly, the datagram
# queue, streams and flow control, connection IDs and paths.
list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/packet_number.cc
  ${CMAKE_CURRENT_LIST_DIR}/packet_header.cc
  ${CMAKE_CURRENT_LIST_DIR}/header_protection.cc
  ${CMAKE_CURRENT_LIST_DIR}/packet_size.cc
  ${CMAKE_CURRENT_LIST_DIR}/stateless_packets.cc
  ${CMAKE_CURRENT_LIST_DIR}/datagram_header.cc
  ${CMAKE_CURRENT_LIST_DIR}/datagram_walk.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_admission.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_parameters_encode.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_parameters_decode.cc
  ${CMAKE_CURRENT_LIST_DIR}/transport_parameters_input.cc
  ${CMAKE_CURRENT_LIST_DIR}/received_packets.cc
  ${CMAKE_CURRENT_LIST_DIR}/sent_packets.cc
  ${CMAKE_CURRENT_LIST_DIR}/reassembly.cc
  ${CMAKE_CURRENT_LIST_DIR}/datagram_queue.cc
  ${CMAKE_CURRENT_LIST_DIR}/streams.cc
  ${CMAKE_CURRENT_LIST_DIR}/streams_receive.cc
  ${CMAKE_CURRENT_LIST_DIR}/streams_send.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_receive.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_recovery.cc
  ${CMAKE_CURRENT_LIST_DIR}/recovery.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_send.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_ids.cc
  ${CMAKE_CURRENT_LIST_DIR}/paths.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_paths.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_keys.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection_early_data.cc
)
