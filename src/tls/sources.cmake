# The TLS 1.3 subsystem: the crypto layer (the only user of libcrypto), the key
# schedule and QUIC packet protection, signatures and server credentials, and
# the client and server handshakes, session tickets and the keys that seal them.
list(APPEND WIRL_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/crypto_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_hash.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_aes.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_x25519.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_p256.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_x509.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_sign.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_pem.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_share.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_schedule.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/packet_protection.cc
  ${CMAKE_CURRENT_LIST_DIR}/key_update.cc
  ${CMAKE_CURRENT_LIST_DIR}/retry_integrity.cc
  ${CMAKE_CURRENT_LIST_DIR}/deterministic_scalar.cc
  ${CMAKE_CURRENT_LIST_DIR}/ecdsa_der.cc
  ${CMAKE_CURRENT_LIST_DIR}/ecdsa.cc
  ${CMAKE_CURRENT_LIST_DIR}/signing_key.cc
  ${CMAKE_CURRENT_LIST_DIR}/certificate_verify.cc
  ${CMAKE_CURRENT_LIST_DIR}/leaf_public_key.cc
  ${CMAKE_CURRENT_LIST_DIR}/certificate_chain.cc
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cc
  ${CMAKE_CURRENT_LIST_DIR}/handshake_framing.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_hello_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_hello_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_signature.cc
  ${CMAKE_CURRENT_LIST_DIR}/new_session_ticket.cc
  ${CMAKE_CURRENT_LIST_DIR}/ticket_keys.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_handshake.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_handshake.cc
)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
list(APPEND WIRL_CORE_LIBS OpenSSL::Crypto)
