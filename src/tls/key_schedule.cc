// The TLS 1.3 key schedule for QUIC, built on HMAC-SHA256.
#include "tls/key_schedule.h"

#include <algorithm>

#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

// RFC 9001 §5.2: the QUIC version 1 salt for Initial secrets.
constexpr std::array<uint8_t, 20> kInitialSaltV1 = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a,
};

// Fills three roles in the schedule: the salt of the first extraction, the input keying material
// when there is no PSK, and the input keying material of the master secret.
constexpr Secret kZeroSecret{};

// SHA-256 of the empty string: the context of "derived" and "res binder".
constexpr Digest kEmptyHash = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};

// The Secret type fixes the output at 32 bytes. Unlike in derive_secret(), the context may be of
// any length up to 255 bytes, including none.
Result<Secret> expand_secret(const Secret& secret, std::string_view label, std::span<const uint8_t> context) {
  Secret out{};
  if (Error error = hkdf_expand_label(secret, label, context, out); error != Error::None) return error;
  return out;
}

// The salt for the next extraction step of the schedule.
Result<Secret> derived_salt(const Secret& secret) { return derive_secret(secret, labels::kDerived, kEmptyHash); }

// A null `psk` still runs the extraction, so the later steps are the same with or without a PSK.
Result<Secret> early_secret(const Secret* psk) {
  return hkdf_extract(kZeroSecret, psk != nullptr ? std::span<const uint8_t>(*psk) : kZeroSecret);
}

}  // namespace

// The layout is a 2-byte big-endian length, then the label and the context, each behind a one-byte
// size. For a 16-byte output, the label "tls13 quic key" and no context, that is 00 10, 0e, the 14
// label bytes and 00: 18 bytes in all. The smallest encoding is 4 bytes, so a return of 0 can only
// mean failure.
size_t encode_hkdf_label(uint16_t length, std::string_view label, std::span<const uint8_t> context,
                         std::span<uint8_t, kMaxHkdfLabelSize> out) {
  // Each size must fit its one-byte prefix. The check also keeps the copies below inside `out`,
  // which has room for both at their maximum.
  if (label.size() > 255 || context.size() > 255) return 0;
  size_t at = 0;
  out[at++] = static_cast<uint8_t>(length >> 8);
  out[at++] = static_cast<uint8_t>(length);
  out[at++] = static_cast<uint8_t>(label.size());
  at = std::copy(label.begin(), label.end(), out.begin() + at) - out.begin();
  out[at++] = static_cast<uint8_t>(context.size());
  at = std::copy(context.begin(), context.end(), out.begin() + at) - out.begin();
  return at;
}

Result<Secret> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  return hmac_sha256(salt, {ikm});
}

Error hkdf_expand_label(const Secret& secret, std::string_view label, std::span<const uint8_t> context,
                        std::span<uint8_t> out) {
  // This bound makes the cast to uint16_t lossless and ensures that the single HMAC block holds
  // enough bytes for the final copy.
  if (out.empty() || out.size() > kSha256Size) return Error::TooLarge;
  std::array<uint8_t, kMaxHkdfLabelSize> info{};
  size_t info_size = encode_hkdf_label(static_cast<uint16_t>(out.size()), label, context, info);
  if (info_size == 0) return Error::TooLarge;
  // HKDF-Expand (RFC 5869 §2.3): no output exceeds one hash length, so only
  // T(1) = HMAC(secret, info || 0x01) is ever needed.
  static constexpr uint8_t kFirstBlock = 0x01;
  // Only the encoded part of `info` is hashed; taking in the zeroed rest of the array would change
  // every derived value.
  Result<Digest> block = hmac_sha256(secret, {std::span<const uint8_t>(info.data(), info_size), {&kFirstBlock, 1}});
  if (!block.ok()) return block.error();
  // A shorter output is the front of the block. A 16-byte and a 32-byte output under one label
  // still differ throughout, because the length is part of `info`.
  std::copy_n(block.value().begin(), out.size(), out.begin());
  return Error::None;
}

Result<Secret> derive_secret(const Secret& secret, std::string_view label, const Digest& transcript_hash) {
  return expand_secret(secret, label, transcript_hash);
}

// Only the header-protection key is expanded here; the key and IV come from the function that also
// serves key updates. First installation and update therefore share one derivation and differ only
// in where the header-protection key comes from.
Result<PacketKeys> derive_packet_keys(const Secret& traffic_secret) {
  PacketKeys keys;
  Error error = hkdf_expand_label(traffic_secret, labels::kQuicHeaderProtection, {}, keys.header_protection_key);
  if (error != Error::None) return error;
  return derive_updated_packet_keys(traffic_secret, keys.header_protection_key);
}

Result<PacketKeys> derive_updated_packet_keys(const Secret& traffic_secret,
                                              std::span<const uint8_t, kAes128KeySize> header_protection_key) {
  PacketKeys keys;
  std::copy(header_protection_key.begin(), header_protection_key.end(), keys.header_protection_key.begin());
  Error error = hkdf_expand_label(traffic_secret, labels::kQuicKey, {}, keys.key);
  if (error == Error::None) error = hkdf_expand_label(traffic_secret, labels::kQuicIv, {}, keys.iv);
  if (error != Error::None) return error;
  return keys;
}

Result<InitialKeys> derive_initial_keys(std::span<const uint8_t> destination_connection_id) {
  Result<Secret> initial_secret = hkdf_extract(kInitialSaltV1, destination_connection_id);
  if (!initial_secret.ok()) return initial_secret.error();
  Result<Secret> client_secret = expand_secret(initial_secret.value(), labels::kClientInitial, {});
  Result<Secret> server_secret = expand_secret(initial_secret.value(), labels::kServerInitial, {});
  // The labels are constant, the contexts empty and the outputs at most 32 bytes, so TooLarge
  // cannot arise and a failure is reported as a lack of memory.
  if (!client_secret.ok() || !server_secret.ok()) return Error::OutOfMemory;
  Result<PacketKeys> client_keys = derive_packet_keys(client_secret.value());
  Result<PacketKeys> server_keys = derive_packet_keys(server_secret.value());
  if (!client_keys.ok() || !server_keys.ok()) return Error::OutOfMemory;
  return InitialKeys{client_keys.value(), server_keys.value()};
}

Result<HandshakeSecrets> derive_handshake_secrets(const Secret* psk, const Secret& shared_secret,
                                                  const Digest& hello_hash) {
  // RFC 8446 §7.1: early secret -> handshake secret -> master secret, each
  // extraction salted with Derive-Secret(previous, "derived", empty hash).
  Result<Secret> early = early_secret(psk);
  if (!early.ok()) return early.error();
  Result<Secret> handshake_salt = derived_salt(early.value());
  if (!handshake_salt.ok()) return handshake_salt.error();
  Result<Secret> handshake = hkdf_extract(handshake_salt.value(), shared_secret);
  if (!handshake.ok()) return handshake.error();

  Result<Secret> client = derive_secret(handshake.value(), labels::kClientHandshakeTraffic, hello_hash);
  Result<Secret> server = derive_secret(handshake.value(), labels::kServerHandshakeTraffic, hello_hash);
  // The chain continues from the handshake secret itself, not from a traffic secret, so the master
  // secret depends on the PSK and the shared secret but not on `hello_hash`.
  Result<Secret> master_salt = derived_salt(handshake.value());
  if (!client.ok() || !server.ok() || !master_salt.ok()) return Error::OutOfMemory;
  Result<Secret> master = hkdf_extract(master_salt.value(), kZeroSecret);
  if (!master.ok()) return master.error();
  // All four fields have the same type, so the compiler would not notice a swap; keep this order
  // in step with the struct.
  return HandshakeSecrets{handshake.value(), master.value(), client.value(), server.value()};
}

Result<ApplicationSecrets> derive_application_secrets(const Secret& master_secret, const Digest& server_finished_hash) {
  Result<Secret> client = derive_secret(master_secret, labels::kClientApplicationTraffic, server_finished_hash);
  Result<Secret> server = derive_secret(master_secret, labels::kServerApplicationTraffic, server_finished_hash);
  if (!client.ok() || !server.ok()) return Error::OutOfMemory;
  return ApplicationSecrets{client.value(), server.value()};
}

Result<Secret> derive_resumption_master_secret(const Secret& master_secret, const Digest& client_finished_hash) {
  return derive_secret(master_secret, labels::kResumptionMaster, client_finished_hash);
}

// The nonce is the expansion context, so tickets with different nonces get different PSKs from one
// master secret. A nonce over 255 bytes fails with TooLarge.
Result<Secret> derive_resumption_psk(const Secret& resumption_master_secret, std::span<const uint8_t> ticket_nonce) {
  return expand_secret(resumption_master_secret, labels::kResumption, ticket_nonce);
}

Result<Secret> derive_client_early_traffic_secret(const Secret& psk, const Digest& client_hello_hash) {
  Result<Secret> early = early_secret(&psk);
  if (!early.ok()) return early.error();
  return derive_secret(early.value(), labels::kClientEarlyTraffic, client_hello_hash);
}

Result<Digest> compute_psk_binder(const Secret& psk, const Digest& truncated_client_hello_hash) {
  // RFC 8446 §4.2.11.2: the binder is a Finished value keyed by the binder key.
  Result<Secret> early = early_secret(&psk);
  if (!early.ok()) return early.error();
  // The context is the empty hash, so the binder key depends on the PSK alone; the ClientHello
  // enters only through the final HMAC.
  Result<Secret> binder_key = derive_secret(early.value(), labels::kResumptionBinder, kEmptyHash);
  if (!binder_key.ok()) return binder_key.error();
  return compute_finished(binder_key.value(), truncated_client_hello_hash);
}

// Works in two steps: `base_secret` is expanded, without context, into a separate MAC key, and
// that key then authenticates the transcript hash. The hash is the HMAC message here, not the
// expansion context as in derive_secret().
Result<Digest> compute_finished(const Secret& base_secret, const Digest& transcript_hash) {
  Result<Secret> finished_key = expand_secret(base_secret, labels::kFinished, {});
  if (!finished_key.ok()) return finished_key.error();
  return hmac_sha256(finished_key.value(), {transcript_hash});
}

Error verify_finished(const Secret& base_secret, const Digest& transcript_hash, std::span<const uint8_t> received) {
  Result<Digest> expected = compute_finished(base_secret, transcript_hash);
  // A failed computation keeps its own error, so callers can tell it from a value that does not
  // match.
  if (!expected.ok()) return expected.error();
  // Constant time, so a forger learns nothing from how quickly a guess fails.
  return constant_time_equal(expected.value(), received) ? Error::None : Error::DecryptError;
}

// Each generation is expanded from the one before, and the step cannot be run backwards, so a
// later secret does not reveal an earlier one. derive_updated_packet_keys() then turns the result
// into a key and IV.
Result<Secret> next_application_secret(const Secret& secret) {
  return expand_secret(secret, labels::kQuicKeyUpdate, {});
}

}  // namespace wirl::tls
