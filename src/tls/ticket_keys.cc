// Sealed session tickets: the keys, sealing and opening, the binding and age
// checks of a resuming handshake, and the per-key record of early data.
#include "tls/ticket_keys.h"

#include <algorithm>
#include <string_view>

#include "common/byte_reader.h"
#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

constexpr size_t kHeaderSize = 1 + kTicketKeyIdSize + kGcmNonceSize;
constexpr size_t kLimitCount = 7;
// The encrypted contents around the ALPN name and the application data.
constexpr size_t kFixedContentsSize = kSecretSize + 8 + 4 + 4 + 5 + 1 + kSha256Size + kLimitCount * 8 + 2;

std::span<const uint8_t> label(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void put_be(uint8_t* out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

std::array<uint64_t, kLimitCount> limit_values(const ZeroRttLimits& l) {
  return {l.active_connection_id_limit,          l.initial_max_data,
          l.initial_max_stream_data_bidi_local,  l.initial_max_stream_data_bidi_remote,
          l.initial_max_stream_data_uni,         l.initial_max_streams_bidi,
          l.initial_max_streams_uni};
}

ZeroRttLimits limits_from(const std::array<uint64_t, kLimitCount>& v) {
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

// Derives a key's id and AES key from the operator's secret: separate labels
// keep the id (sent in clear) from saying anything about the AES key.
Error derive_key(std::span<const uint8_t, kTicketKeySize> secret, TicketKey& out) {
  Result<Digest> id = hmac_sha256(secret, {label("wirl session ticket key id")});
  if (!id.ok()) return id.error();
  Result<Digest> key = hmac_sha256(secret, {label("wirl session ticket seal")});
  if (!key.ok()) return key.error();
  std::copy_n(id.value().begin(), kTicketKeyIdSize, out.id.begin());
  std::copy_n(key.value().begin(), kAes128KeySize, out.key.begin());
  return Error::None;
}

}  // namespace

ZeroRttLimits zero_rtt_limits(const quic::TransportParameters& p) {
  ZeroRttLimits limits;
  limits.active_connection_id_limit = p.active_connection_id_limit.value_or(quic::kDefaultActiveConnectionIdLimit);
  limits.initial_max_data = p.initial_max_data.value_or(0);
  limits.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local.value_or(0);
  limits.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote.value_or(0);
  limits.initial_max_stream_data_uni = p.initial_max_stream_data_uni.value_or(0);
  limits.initial_max_streams_bidi = p.initial_max_streams_bidi.value_or(0);
  limits.initial_max_streams_uni = p.initial_max_streams_uni.value_or(0);
  return limits;
}

bool limits_cover(const ZeroRttLimits& current, const ZeroRttLimits& remembered) {
  const auto now = limit_values(current);
  const auto before = limit_values(remembered);
  for (size_t i = 0; i < kLimitCount; ++i) {
    if (now[i] < before[i]) return false;
  }
  return true;
}

bool ticket_age_acceptable(uint64_t issued_at, uint32_t lifetime, uint32_t age_add, uint64_t now,
                           uint32_t obfuscated_age) {
  // RFC 8446 §4.6.1: a ticket is good for its lifetime and no longer; a zero
  // lifetime means it must not be resumed at all.
  if (lifetime == 0 || now < issued_at) return false;
  const uint64_t server_age = now - issued_at;
  if (server_age > uint64_t{lifetime} * 1000) return false;
  // RFC 8446 §8.3: the client's view of the age (its obfuscation removed,
  // modulo 2^32) must roughly agree with ours, or the ClientHello may be a
  // copy replayed long after it was sent.
  const uint32_t client_age = obfuscated_age - age_add;
  const auto difference = static_cast<int32_t>(client_age - static_cast<uint32_t>(server_age));
  const int64_t distance = difference < 0 ? -int64_t{difference} : int64_t{difference};
  return distance <= kTicketAgeTolerance;
}

// --- The early-data record

bool EarlyDataRegister::unclaimed(const TicketId& id, uint64_t issued_at) const {
  if (forgotten_through_ && issued_at <= *forgotten_through_) return false;
  for (size_t i = 0; i < claims_.size(); ++i) {
    if (claims_[i].id == id) return false;
  }
  return true;
}

bool EarlyDataRegister::reserve_claim() {
  return claims_.size() < kMaxEarlyDataClaims ? claims_.reserve(claims_.size() + 1) : true;
}

void EarlyDataRegister::claim(const TicketId& id, uint64_t issued_at, uint64_t expires_at, uint64_t now) {
  last_seen_ = std::max(last_seen_, now);
  latest_expiry_ = std::max(latest_expiry_, expires_at);
  if (claims_.size() == kMaxEarlyDataClaims) {
    // Claims of tickets that can no longer be resumed go first.
    size_t kept = 0;
    for (size_t i = 0; i < claims_.size(); ++i) {
      if (claims_[i].expires_at >= now) claims_[kept++] = claims_[i];
    }
    claims_.truncate(kept);
  }
  if (claims_.size() == kMaxEarlyDataClaims) {
    // Still full: the earliest-issued ticket is forgotten, and with it every
    // ticket issued no later (all of them now refuse early data).
    size_t oldest = 0;
    for (size_t i = 1; i < claims_.size(); ++i) {
      if (claims_[i].issued_at < claims_[oldest].issued_at) oldest = i;
    }
    forgotten_through_ = std::max(forgotten_through_.value_or(0), claims_[oldest].issued_at);
    claims_.erase(oldest);
  }
  (void)claims_.push_back(Claim{id, issued_at, expires_at});  // room reserved by reserve_claim()
}

void EarlyDataRegister::clear() {
  claims_.release();
  forgotten_through_.reset();
  last_seen_ = 0;
  latest_expiry_ = 0;
}

EarlyDataHandle::EarlyDataHandle(EarlyDataHandle&& other) noexcept
    : registry_(other.registry_), slot_(other.slot_) {
  other.registry_ = nullptr;
}

EarlyDataHandle& EarlyDataHandle::operator=(EarlyDataHandle&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = other.registry_;
    slot_ = other.slot_;
    other.registry_ = nullptr;
  }
  return *this;
}

EarlyDataRegister* EarlyDataHandle::get() const {
  return registry_ == nullptr ? nullptr : &registry_->slots_[slot_].record;
}

void EarlyDataHandle::reset() {
  if (registry_ != nullptr) --registry_->slots_[slot_].holders;
  registry_ = nullptr;
}

EarlyDataRegistry& EarlyDataRegistry::process() {
  static EarlyDataRegistry registry;
  return registry;
}

EarlyDataHandle EarlyDataRegistry::acquire(const TicketKeyId& key) {
  EarlyDataHandle handle;
  std::optional<size_t> chosen;
  uint64_t clock = 0;
  for (const Slot& slot : slots_) clock = std::max(clock, slot.record.last_seen());
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].used && slots_[i].key == key) {
      chosen = i;
      break;
    }
  }
  if (!chosen) {
    // A record may go once nothing holds it and every ticket it remembers
    // has expired: no server could resume any of them any more.
    for (size_t i = 0; i < slots_.size() && !chosen; ++i) {
      const Slot& slot = slots_[i];
      if (!slot.used || (slot.holders == 0 && (slot.record.size() == 0 || slot.record.latest_expiry() < clock)))
        chosen = i;
    }
    if (!chosen) return handle;
    Slot& fresh = slots_[*chosen];
    fresh.record.clear();
    fresh.key = key;
    fresh.used = true;
  }
  ++slots_[*chosen].holders;
  handle.registry_ = this;
  handle.slot_ = *chosen;
  return handle;
}

size_t EarlyDataRegistry::size() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.used; }));
}

// --- Keys, sealing and opening

Error TicketKeys::set(std::span<const uint8_t, kTicketKeySize> current,
                      const std::span<const uint8_t, kTicketKeySize>* previous, EarlyDataRegistry* registry) {
  clear();
  TicketKey fresh;
  if (Error error = derive_key(current, fresh); error != Error::None) return error;
  std::optional<TicketKey> older;
  if (previous != nullptr) {
    older.emplace();
    if (Error error = derive_key(*previous, *older); error != Error::None) {
      wipe_secret(fresh.key);
      wipe_secret(older->key);
      return error;
    }
    // The same key given twice is one key.
    if (older->id == fresh.id) older.reset();
  }
  if (registry != nullptr) {
    fresh.early_data = registry->acquire(fresh.id);
    if (older) older->early_data = registry->acquire(older->id);
  }
  current_ = std::move(fresh);
  previous_ = std::move(older);
  // The moves copied the AES keys; the copies left behind go.
  wipe_secret(fresh.key);
  if (older) wipe_secret(older->key);
  return Error::None;
}

void TicketKeys::clear() {
  for (std::optional<TicketKey>* key : {&current_, &previous_}) {
    if (*key) wipe_secret((*key)->key);
    key->reset();
  }
}

Error TicketKeys::seal(const TicketState& state, const TicketBinding& binding,
                       std::span<const uint8_t> application_data, std::span<const uint8_t, kGcmNonceSize> nonce,
                       ByteBuffer& out) const {
  if (!current_ || application_data.size() > kMaxTicketDataSize || binding.alpn.size() > 255)
    return Error::LocalProtocol;
  const size_t contents_size = kFixedContentsSize + binding.alpn.size() + application_data.size();
  const size_t start = out.size();
  uint8_t* at = out.extend(kHeaderSize + contents_size + kGcmTagSize);
  if (at == nullptr) return Error::OutOfMemory;
  uint8_t* const header = at;
  *at++ = kSealedTicketFormat;
  at = std::copy(current_->id.begin(), current_->id.end(), at);
  at = std::copy(nonce.begin(), nonce.end(), at);
  uint8_t* const contents = at;
  auto put = [&at](uint64_t value, size_t width) {
    put_be(at, value, width);
    at += width;
  };
  at = std::copy(state.psk.begin(), state.psk.end(), at);
  put(state.issued_at, 8);
  put(state.lifetime, 4);
  put(state.age_add, 4);
  put(state.max_early_data_size ? 1 : 0, 1);
  put(state.max_early_data_size.value_or(0), 4);
  put(binding.alpn.size(), 1);
  at = std::copy(binding.alpn.begin(), binding.alpn.end(), at);
  at = std::copy(binding.server_identity.begin(), binding.server_identity.end(), at);
  for (uint64_t limit : limit_values(binding.limits)) put(limit, 8);
  put(application_data.size(), 2);
  at = std::copy(application_data.begin(), application_data.end(), at);

  Aes128Gcm cipher;
  Error error = cipher.set_key(current_->key);
  if (error == Error::None) {
    error = cipher.seal(nonce, {std::span<const uint8_t>(header, kHeaderSize)},
                        std::span<uint8_t>(contents, contents_size), std::span<uint8_t, kGcmTagSize>(at, kGcmTagSize));
  }
  if (error != Error::None) {
    wipe_secret(std::span<uint8_t>(contents, contents_size));
    out.truncate(start);
    return error == Error::OutOfMemory ? error : Error::LocalProtocol;
  }
  return Error::None;
}

Result<bool> TicketKeys::open(std::span<const uint8_t> identity, ByteBuffer& scratch, OpenedTicket& out) const {
  if (identity.size() < kHeaderSize + kFixedContentsSize + kGcmTagSize || identity[0] != kSealedTicketFormat)
    return false;
  const TicketKey* key = nullptr;
  for (const std::optional<TicketKey>* candidate : {&current_, &previous_}) {
    if (*candidate && std::ranges::equal((*candidate)->id, identity.subspan(1, kTicketKeyIdSize)))
      key = &**candidate;
  }
  if (key == nullptr) return false;

  std::span<const uint8_t, kGcmNonceSize> nonce = identity.subspan<1 + kTicketKeyIdSize, kGcmNonceSize>();
  std::span<const uint8_t> sealed = identity.subspan(kHeaderSize, identity.size() - kHeaderSize - kGcmTagSize);
  scratch.clear();
  if (!scratch.append(sealed)) return Error::OutOfMemory;
  Aes128Gcm cipher;
  Error error = cipher.set_key(key->key);
  if (error != Error::None) return error;
  std::span<uint8_t> contents(scratch.data(), scratch.size());
  error = cipher.open(nonce, {identity.first(kHeaderSize)}, contents,
                      identity.last<kGcmTagSize>());
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return false;

  // Sealed by a holder of the key, so well formed unless that holder was
  // another version of this library: every field is still checked.
  ByteReader r(scratch.view());
  std::span<const uint8_t> psk, alpn, identity_hash, data;
  uint64_t issued_at = 0, lifetime = 0, age_add = 0, early_size = 0, alpn_size = 0, data_size = 0;
  uint8_t early_present = 0;
  std::array<uint64_t, kLimitCount> limits{};
  bool ok = r.read_bytes(kSecretSize, psk) && r.read_big_endian(8, issued_at) && r.read_big_endian(4, lifetime) &&
            r.read_big_endian(4, age_add) && r.read_u8(early_present) && early_present <= 1 &&
            r.read_big_endian(4, early_size) && r.read_big_endian(1, alpn_size) && r.read_bytes(alpn_size, alpn) &&
            r.read_bytes(kSha256Size, identity_hash);
  for (uint64_t& limit : limits) ok = ok && r.read_big_endian(8, limit);
  ok = ok && r.read_big_endian(2, data_size) && r.read_bytes(data_size, data) && r.empty();
  if (!ok) return false;

  out = OpenedTicket{};
  std::copy(psk.begin(), psk.end(), out.state.psk.begin());
  out.state.issued_at = issued_at;
  out.state.lifetime = static_cast<uint32_t>(lifetime);
  out.state.age_add = static_cast<uint32_t>(age_add);
  if (early_present == 1) out.state.max_early_data_size = static_cast<uint32_t>(early_size);
  out.alpn = alpn;
  std::copy(identity_hash.begin(), identity_hash.end(), out.server_identity.begin());
  out.limits = limits_from(limits);
  out.application_data = data;
  std::copy(nonce.begin(), nonce.end(), out.id.begin());
  out.key = key;
  return true;
}

// --- The lookup of one handshake

SealedTicketLookup::~SealedTicketLookup() {
  if (scratch_.size() > 0) wipe_secret(std::span<uint8_t>(scratch_.data(), scratch_.size()));
  if (found_) wipe_secret(found_->state.psk);
}

std::optional<StoredTicketMatch> SealedTicketLookup::find(std::span<const uint8_t> identity,
                                                          uint32_t obfuscated_age) {
  found_.reset();
  OpenedTicket ticket;
  Result<bool> opened = keys_.open(identity, scratch_, ticket);
  if (!opened.ok()) {
    error_ = opened.error();
    return std::nullopt;
  }
  if (!opened.value()) return std::nullopt;
  // RFC 8446 §4.6.1, §4.2.11: a ticket resumes only the session it was
  // issued in, so only a server with the same identity (it would otherwise
  // be authenticated as the other) and the same application protocol.
  if (!constant_time_equal(ticket.server_identity, binding_.server_identity) ||
      !std::ranges::equal(ticket.alpn, binding_.alpn))
    return std::nullopt;
  // An entry that fails its age check is passed over, not refused: the
  // handshake goes on without it (a full handshake).
  if (!ticket_age_acceptable(ticket.state.issued_at, ticket.state.lifetime, ticket.state.age_add, now_,
                             obfuscated_age))
    return std::nullopt;

  // RFC 9000 §7.4.1: a client sends 0-RTT within the limits the ticket's
  // server announced, so a server whose limits are lower now takes the PSK
  // without early data. RFC 8446 §8.1: and each ticket's early data once.
  EarlyDataRegister* record = ticket.key->early_data.get();
  const bool early_data = ticket.state.max_early_data_size.value_or(0) != 0 &&
                          limits_cover(binding_.limits, ticket.limits) && record != nullptr &&
                          record->unclaimed(ticket.id, ticket.state.issued_at) && record->reserve_claim();
  found_ = ticket;
  return StoredTicketMatch{ticket.state.psk, early_data, ++next_entry_};
}

void SealedTicketLookup::claim_early_data(uint64_t entry) {
  if (!found_ || entry != next_entry_) return;
  EarlyDataRegister* record = found_->key->early_data.get();
  if (record == nullptr) return;
  const uint64_t expires_at = found_->state.issued_at + uint64_t{found_->state.lifetime} * 1000;
  record->claim(found_->id, found_->state.issued_at, expires_at, now_);
}

}  // namespace wirl::tls
