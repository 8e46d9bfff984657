// The TLS 1.3 key schedule (RFC 8446 §7.1) as QUIC uses it (RFC 9001 §5):
// HKDF-Extract and HKDF-Expand-Label, the Initial, handshake, application,
// early and resumption secrets, PSK binders, Finished values, the 1-RTT key
// update secret, and the packet-protection key set derived from a secret.
//
// The only cipher suite is TLS_AES_128_GCM_SHA256, so every secret and
// transcript hash is 32 bytes and every output here is at most 32 bytes (one
// HMAC block). All functions are pure and work on stack buffers; apart from
// the argument errors named below they fail only with OutOfMemory, when the
// hash library cannot allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "tls/crypto_aes.h"
#include "tls/crypto_hash.h"

namespace wirl::tls {

inline constexpr size_t kSecretSize = 32;
using Secret = std::array<uint8_t, kSecretSize>;

// The running hash of every handshake message sent or received, each fed
// whole (type, 3-byte length, body) in order; digest() reads the transcript
// hash at any point without ending it.
using TranscriptHash = Sha256;

// The labels, each with the "tls13 " prefix that HkdfLabel carries.
namespace labels {
inline constexpr std::string_view kClientInitial = "tls13 client in";
inline constexpr std::string_view kServerInitial = "tls13 server in";
inline constexpr std::string_view kQuicKey = "tls13 quic key";
inline constexpr std::string_view kQuicIv = "tls13 quic iv";
inline constexpr std::string_view kQuicHeaderProtection = "tls13 quic hp";
inline constexpr std::string_view kQuicKeyUpdate = "tls13 quic ku";
inline constexpr std::string_view kDerived = "tls13 derived";
inline constexpr std::string_view kClientEarlyTraffic = "tls13 c e traffic";
inline constexpr std::string_view kResumptionBinder = "tls13 res binder";
inline constexpr std::string_view kFinished = "tls13 finished";
inline constexpr std::string_view kClientHandshakeTraffic = "tls13 c hs traffic";
inline constexpr std::string_view kServerHandshakeTraffic = "tls13 s hs traffic";
inline constexpr std::string_view kClientApplicationTraffic = "tls13 c ap traffic";
inline constexpr std::string_view kServerApplicationTraffic = "tls13 s ap traffic";
inline constexpr std::string_view kResumptionMaster = "tls13 res master";
inline constexpr std::string_view kResumption = "tls13 resumption";
}  // namespace labels

// The AES-128-GCM key, IV and header-protection key of one direction at one
// encryption level (RFC 9001 §5.1), in this order.
struct PacketKeys {
  std::array<uint8_t, kAes128KeySize> key{};
  std::array<uint8_t, kGcmNonceSize> iv{};
  std::array<uint8_t, kAes128KeySize> header_protection_key{};
};

// Client Initial keys, then server Initial keys.
struct InitialKeys {
  PacketKeys client;
  PacketKeys server;
};

struct HandshakeSecrets {
  Secret handshake_secret{};
  Secret master_secret{};
  Secret client_handshake_traffic_secret{};
  Secret server_handshake_traffic_secret{};
};

struct ApplicationSecrets {
  Secret client{};  // client_application_traffic_secret_0
  Secret server{};  // server_application_traffic_secret_0
};

// The largest HkdfLabel: 2 + 1 + 255 + 1 + 255 bytes.
inline constexpr size_t kMaxHkdfLabelSize = 514;

// Writes the HkdfLabel structure (RFC 8446 §7.1) for `length`, `label` and
// `context` to `out` and returns its size, or 0 when the label or context is
// longer than 255 bytes.
size_t encode_hkdf_label(uint16_t length, std::string_view label, std::span<const uint8_t> context,
                         std::span<uint8_t, kMaxHkdfLabelSize> out);

// HKDF-Extract (RFC 5869 §2.2): HMAC-SHA256 keyed with `salt` over `ikm`.
Result<Secret> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// HKDF-Expand-Label into `out` (1 to 32 bytes). Context at most 255 bytes.
// Errors: TooLarge for an output over 32 bytes or an over-long label or
// context (constant labels make both impossible here); OutOfMemory.
[[nodiscard]] Error hkdf_expand_label(const Secret& secret, std::string_view label, std::span<const uint8_t> context,
                                      std::span<uint8_t> out);

// Derive-Secret: HKDF-Expand-Label(secret, label, transcript_hash, 32).
Result<Secret> derive_secret(const Secret& secret, std::string_view label, const Digest& transcript_hash);

// The QUIC key, IV and header-protection key of a traffic secret.
Result<PacketKeys> derive_packet_keys(const Secret& traffic_secret);

// Client and server Initial keys from the Destination Connection ID of the
// client's first Initial packet (or of a Retry's Source Connection ID).
Result<InitialKeys> derive_initial_keys(std::span<const uint8_t> destination_connection_id);

// Early, handshake and master secrets. `psk` is null when no pre-shared key
// was accepted; `hello_hash` is the transcript hash through ServerHello.
Result<HandshakeSecrets> derive_handshake_secrets(const Secret* psk, const Secret& shared_secret,
                                                  const Digest& hello_hash);

// Application traffic secrets over the transcript hash through server Finished.
Result<ApplicationSecrets> derive_application_secrets(const Secret& master_secret, const Digest& server_finished_hash);

// Resumption master secret over the transcript hash through client Finished.
Result<Secret> derive_resumption_master_secret(const Secret& master_secret, const Digest& client_finished_hash);

// The PSK of a ticket (RFC 8446 §4.6.1). The nonce is at most 255 bytes.
Result<Secret> derive_resumption_psk(const Secret& resumption_master_secret, std::span<const uint8_t> ticket_nonce);

// client_early_traffic_secret over the hash of the ClientHello.
Result<Secret> derive_client_early_traffic_secret(const Secret& psk, const Digest& client_hello_hash);

// The PSK binder (RFC 8446 §4.2.11.2) over the hash of the ClientHello up to,
// not including, the binders list.
Result<Digest> compute_psk_binder(const Secret& psk, const Digest& truncated_client_hello_hash);

// Finished verify_data (RFC 8446 §4.4.4) for `base_secret` over `transcript_hash`.
Result<Digest> compute_finished(const Secret& base_secret, const Digest& transcript_hash);

// Checks a received Finished (or binder) value in constant time.
// Errors: DecryptError when `received` is not exactly the expected 32 bytes;
// OutOfMemory.
[[nodiscard]] Error verify_finished(const Secret& base_secret, const Digest& transcript_hash,
                                    std::span<const uint8_t> received);

// The next 1-RTT traffic secret (RFC 9001 §6.1).
Result<Secret> next_application_secret(const Secret& secret);

// The key and IV of `traffic_secret` with a header-protection key carried
// over unchanged: a 1-RTT key update keeps the header-protection key of the
// first generation (RFC 9001 §6).
Result<PacketKeys> derive_updated_packet_keys(const Secret& traffic_secret,
                                              std::span<const uint8_t, kAes128KeySize> header_protection_key);

}  // namespace wirl::tls
