// Session tickets a server can trust again (RFC 8446 §4.6.1): each ticket a
// server issues is a sealed, self-contained record of the session, encrypted
// and authenticated with AES-128-GCM under a ticket key of that server's own,
// and bound to what the session was: the application protocol, the server's
// identity (the SHA-256 of its leaf certificate) and the transport limits
// that early data was promised (RFC 9000 §7.4.1).
//
// A server opens only tickets sealed under its current or previous key, so
// two servers share resumption exactly when their operator gave them the
// same key (several worker processes behind one address, for example); a
// ticket is resumed only by a server with the same identity and protocol,
// and carries early data only when the server's limits are not below those
// remembered in it (RFC 8446 §4.2.10).
//
// Early data is accepted at most once per ticket (RFC 8446 §8.1, this
// library's replay protection for 0-RTT). The record of which tickets
// carried it is kept per ticket key in the process: every holder of the same
// key in the process shares it, so two endpoints given one key still accept
// a ticket's early data once between them. Nothing here locks: every caller
// holds the interpreter's global lock. Servers in other processes keep
// their own record, so across N processes a ticket carries early data at
// most N times.
//
// The sealed form, all integers big-endian:
//   1 byte   format (kSealedTicketFormat)
//   8 bytes  key id (names the key; derived from it, reveals nothing)
//   12 bytes GCM nonce (fresh randomness per ticket, also the ticket's id)
//   ...      the encrypted contents:
//              32 bytes PSK; 8 bytes issue time (ms); 4 bytes lifetime (s);
//              4 bytes age_add; 1 + 4 bytes max_early_data_size (presence,
//              value); 1 + n bytes ALPN; 32 bytes server identity;
//              7 x 8 bytes 0-RTT limits; 2 + n bytes application data
//   16 bytes GCM tag over all of the above
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"
#include "quic/transport_parameters.h"
#include "tls/crypto_aes.h"
#include "tls/crypto_hash.h"
#include "tls/key_schedule.h"
#include "tls/server_handshake.h"

namespace wirl::tls {

inline constexpr size_t kTicketKeySize = 32;  // the secret an operator gives
inline constexpr size_t kTicketKeyIdSize = 8;
inline constexpr uint8_t kSealedTicketFormat = 1;
// What the application may put in a ticket: with the sealed record around
// it (at most 436 bytes with a 255-byte ALPN) it stays within kMaxTicketSize.
inline constexpr size_t kMaxTicketDataSize = 3584;
// How far the ticket age a client reports may stray from the age the server
// measured, in milliseconds, before the ticket is not resumed.
inline constexpr int64_t kTicketAgeTolerance = 10000;
// Tickets whose early data one key remembers; past that the oldest-issued
// are forgotten and every ticket issued up to them refuses early data.
inline constexpr size_t kMaxEarlyDataClaims = 4096;
// Ticket keys whose early-data record the process keeps at once.
inline constexpr size_t kMaxTicketKeysInProcess = 64;

using TicketKeyId = std::array<uint8_t, kTicketKeyIdSize>;
using TicketId = std::array<uint8_t, kGcmNonceSize>;

// The transport parameters that bound 0-RTT (RFC 9000 §7.4.1), absent ones
// at their defaults.
struct ZeroRttLimits {
  uint64_t active_connection_id_limit = quic::kDefaultActiveConnectionIdLimit;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
};
ZeroRttLimits zero_rtt_limits(const quic::TransportParameters& parameters);
// Whether every limit of `current` is at least the one in `remembered`.
bool limits_cover(const ZeroRttLimits& current, const ZeroRttLimits& remembered);

// What a server is, for its tickets: a ticket is resumed only by a server
// with the same protocol and identity.
struct TicketBinding {
  std::span<const uint8_t> alpn;  // at most 255 bytes
  Digest server_identity{};       // SHA-256 of the leaf certificate
  ZeroRttLimits limits;
};

// What a ticket remembers of its session besides the binding.
struct TicketState {
  Secret psk{};
  uint64_t issued_at = 0;  // milliseconds on the issuing server's clock
  uint32_t lifetime = 0;   // seconds
  uint32_t age_add = 0;
  std::optional<uint32_t> max_early_data_size;
};

// Whether a ticket issued at `issued_at` with `lifetime` and `age_add` may
// be resumed at `now` (milliseconds) by a client that reports
// `obfuscated_age`: a non-zero lifetime not yet over, and the age the
// client reports within kTicketAgeTolerance of the age the server sees.
bool ticket_age_acceptable(uint64_t issued_at, uint32_t lifetime, uint32_t age_add, uint64_t now,
                           uint32_t obfuscated_age);

// The tickets of one key that carried early data, until each expires. When
// full, the claims of the earliest-issued tickets are forgotten and every
// ticket issued no later than them is treated as claimed, so forgetting
// never lets a ticket carry early data twice.
class EarlyDataRegister {
 public:
  EarlyDataRegister() = default;
  EarlyDataRegister(const EarlyDataRegister&) = delete;
  EarlyDataRegister& operator=(const EarlyDataRegister&) = delete;

  // Whether the ticket may still carry early data.
  bool unclaimed(const TicketId& id, uint64_t issued_at) const;
  // Makes room for one more claim, so that claim() cannot fail. False on
  // allocation failure.
  [[nodiscard]] bool reserve_claim();
  // Records that the ticket carried early data; kept until `expires_at`
  // (ms), when the ticket cannot be resumed any more. Needs reserve_claim()
  // first. `now` (ms) lets claims of expired tickets go.
  void claim(const TicketId& id, uint64_t issued_at, uint64_t expires_at, uint64_t now);

  size_t size() const { return claims_.size(); }
  // The latest time any claim was made at, and the latest expiry of a claim.
  uint64_t last_seen() const { return last_seen_; }
  uint64_t latest_expiry() const { return latest_expiry_; }
  void clear();

 private:
  struct Claim {
    TicketId id;
    uint64_t issued_at;
    uint64_t expires_at;
  };
  PodArray<Claim> claims_;
  std::optional<uint64_t> forgotten_through_;  // issue times at or before it count as claimed
  uint64_t last_seen_ = 0;
  uint64_t latest_expiry_ = 0;
};

class EarlyDataRegistry;

// A share of the early-data record of one key; the record outlives its last
// holder until every claim in it has expired (tickets issued under the key
// may be offered again to a server created later with the same key).
class EarlyDataHandle {
 public:
  EarlyDataHandle() = default;
  EarlyDataHandle(const EarlyDataHandle&) = delete;
  EarlyDataHandle& operator=(const EarlyDataHandle&) = delete;
  EarlyDataHandle(EarlyDataHandle&& other) noexcept;
  EarlyDataHandle& operator=(EarlyDataHandle&& other) noexcept;
  ~EarlyDataHandle() { reset(); }

  // Null when the process held records for kMaxTicketKeysInProcess other
  // keys: early data is then refused under this key.
  EarlyDataRegister* get() const;
  void reset();

 private:
  friend class EarlyDataRegistry;
  EarlyDataRegistry* registry_ = nullptr;
  size_t slot_ = 0;
};

// The early-data records of the keys in use in one process, found by key id.
class EarlyDataRegistry {
 public:
  EarlyDataRegistry() = default;
  EarlyDataRegistry(const EarlyDataRegistry&) = delete;
  EarlyDataRegistry& operator=(const EarlyDataRegistry&) = delete;

  static EarlyDataRegistry& process();

  // The record of `key`, shared with its other holders. A slot is reused
  // only when nothing holds its record and every claim in it has expired;
  // when no slot is free the handle is empty.
  EarlyDataHandle acquire(const TicketKeyId& key);
  // Keys with a record (tests).
  size_t size() const;

 private:
  friend class EarlyDataHandle;
  struct Slot {
    TicketKeyId key{};
    bool used = false;
    size_t holders = 0;
    EarlyDataRegister record;
  };
  std::array<Slot, kMaxTicketKeysInProcess> slots_;
};

// One ticket key: its id, its AES-128-GCM key, and its early-data record.
struct TicketKey {
  TicketKeyId id{};
  std::array<uint8_t, kAes128KeySize> key{};
  EarlyDataHandle early_data;
};

// A ticket that opened under one of a server's keys, with views into the
// buffer it was opened in.
struct OpenedTicket {
  TicketState state;
  std::span<const uint8_t> alpn;
  Digest server_identity{};
  ZeroRttLimits limits;
  std::span<const uint8_t> application_data;
  TicketId id{};
  const TicketKey* key = nullptr;
};

// A server's ticket keys: the current one seals, the current and the
// previous one open. Empty until set.
class TicketKeys {
 public:
  TicketKeys() = default;
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;
  ~TicketKeys() { clear(); }

  // Derives the keys from the operator's secrets (the previous one
  // optional) and takes their early-data records from `registry`. Without
  // a registry (a key no one else holds: nothing can resume its tickets)
  // the keys have no record and accept no early data.
  // Errors: OutOfMemory (the keys are then empty).
  [[nodiscard]] Error set(std::span<const uint8_t, kTicketKeySize> current,
                          const std::span<const uint8_t, kTicketKeySize>* previous,
                          EarlyDataRegistry* registry = &EarlyDataRegistry::process());
  bool empty() const { return !current_; }
  const std::optional<TicketKey>& current() const { return current_; }
  void clear();

  // Appends the sealed ticket. `application_data` is at most
  // kMaxTicketDataSize bytes, `nonce` fresh randomness never used with this
  // key before. Errors: LocalProtocol without a key or for data or an ALPN
  // too long; OutOfMemory (nothing appended).
  [[nodiscard]] Error seal(const TicketState& state, const TicketBinding& binding,
                           std::span<const uint8_t> application_data, std::span<const uint8_t, kGcmNonceSize> nonce,
                           ByteBuffer& out) const;

  // Opens `identity` into `scratch` (overwritten; `out` views it). False for
  // anything not sealed under one of these keys, altered, or malformed.
  // Errors: OutOfMemory.
  Result<bool> open(std::span<const uint8_t> identity, ByteBuffer& scratch, OpenedTicket& out) const;

 private:
  std::optional<TicketKey> current_;
  std::optional<TicketKey> previous_;
};

// The view one server handshake has of its tickets: only those sealed under
// its keys and bound to it, with ages judged at the moment the handshake
// started. Early data needs a ticket that allowed it, this server's limits
// at least those remembered, and no earlier use under the same key.
class SealedTicketLookup final : public SessionTicketLookup {
 public:
  SealedTicketLookup(const TicketKeys& keys, const TicketBinding& binding, uint64_t now)
      : keys_(keys), binding_(binding), now_(now) {}
  SealedTicketLookup(const SealedTicketLookup&) = delete;
  SealedTicketLookup& operator=(const SealedTicketLookup&) = delete;
  ~SealedTicketLookup() override;

  std::optional<StoredTicketMatch> find(std::span<const uint8_t> identity, uint32_t obfuscated_age) override;
  void claim_early_data(uint64_t entry) override;

  // The application data of the ticket the last find() matched (empty
  // without a match), valid until the next find().
  std::span<const uint8_t> application_data() const {
    return found_ ? found_->application_data : std::span<const uint8_t>();
  }

  // Errors find() met (OutOfMemory); a ticket that cannot be opened for
  // lack of memory is not resumed.
  Error error() const { return error_; }

 private:
  const TicketKeys& keys_;
  TicketBinding binding_;
  uint64_t now_;
  ByteBuffer scratch_;
  std::optional<OpenedTicket> found_;
  uint64_t next_entry_ = 0;
  Error error_ = Error::None;
};

}  // namespace wirl::tls
