list(APPEND WIRL_CORE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/field_rules.cc)
list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/huffman.cc
  ${CMAKE_CURRENT_LIST_DIR}/prefixed_int.cc
  ${CMAKE_CURRENT_LIST_DIR}/received_fields.cc
  ${CMAKE_CURRENT_LIST_DIR}/send_fields.cc
)
