# HTTP/3: the engine behind H3Connection, on top of the QUIC connection.
list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
)
