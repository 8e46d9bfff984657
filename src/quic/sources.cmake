# QUIC transport: packets, frames and transport parameters.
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
)
