// Connection IDs, paths and tokens on the connection: issuing and retiring
// IDs in both directions (RFC 9000 §5.1), the path of every received
// datagram with its anti-amplification counters, path validation and
// migration (RFC 9000 §8.2, §9), NEW_TOKEN in both directions (RFC 9000
// §8.1.3), and the frames the scheduler sends for them.
#include <algorithm>

#include "quic/connection.h"
#include "quic/frame_writer.h"
#include "quic/packet_size.h"
#include "tls/crypto_hash.h"

namespace wirl::quic {

namespace {

void put_u64(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t get_u64(std::span<const uint8_t, kPathDataLength> bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

// Separates the automatic challenge data from every other use of the 1-RTT
// secret; any fixed value would do.
constexpr uint8_t kChallengeLabel[8] = {'p', 'a', 't', 'h', 'd', 'a', 't', 'a'};

}  // namespace

// --- Connection IDs

Error QuicConnection::issue_connection_id(uint64_t sequence_number, const ConnectionId& id, const ResetToken& token,
                                          uint64_t retire_prior_to) {
  if (fatal_error_ != Error::None) return fatal_error_;
  // Until the peer's parameters arrive it is assumed to keep the default.
  const uint64_t limit = peer_parameters_applied_
                             ? peer_parameters_.active_connection_id_limit.value_or(kDefaultActiveConnectionIdLimit)
                             : kDefaultActiveConnectionIdLimit;
  Error error = local_ids_.issue(sequence_number, id, token, retire_prior_to, limit);
  if (error != Error::None) return error;
  return flush();
}

Error QuicConnection::use_peer_connection_id(uint64_t sequence_number) {
  if (fatal_error_ != Error::None) return fatal_error_;
  return peer_ids_.use(sequence_number, peer_connection_id_);
}

Error QuicConnection::on_new_connection_id(const NewConnectionIdFrame& frame) {
  // RFC 9000 §19.15: a peer we address with a zero-length ID has no use
  // for more.
  if (peer_connection_id_.empty()) return Error::ProtocolViolation;
  const uint64_t limit = local_parameters_.active_connection_id_limit.value_or(kDefaultActiveConnectionIdLimit);
  return peer_ids_.on_new_connection_id(frame, peer_connection_id_, limit);
}

Error QuicConnection::on_retire_connection_id(const RetireConnectionIdFrame& frame) {
  Result<bool> retired = local_ids_.retire(frame.sequence_number, packet_local_sequence_);
  return retired.ok() ? Error::None : retired.error();
}

Error QuicConnection::send_connection_id_frames() {
  if (!keys_.one_rtt.installed()) return Error::None;
  while (const LocalConnectionIds::Entry* entry = local_ids_.next_announcement()) {
    const uint64_t sequence = entry->sequence;
    frame_scratch_.clear();
    Error error = append_new_connection_id_frame(frame_scratch_, sequence, entry->retire_prior_to, entry->id.view(),
                                                 entry->token);
    if (error == Error::None)
      error = send_single_frame(PacketNumberSpace::Application,
                                SentFrame{SentFrameKind::NewConnectionId, false, sequence, 0, 0}, true,
                                frame_scratch_.view(), kMinimumFramePayloadLength);
    if (error != Error::None) return error;
    local_ids_.announced(sequence);
  }
  while (std::optional<uint64_t> sequence = peer_ids_.next_retirement()) {
    frame_scratch_.clear();
    Error error = append_retire_connection_id_frame(frame_scratch_, *sequence);
    if (error == Error::None)
      error = send_single_frame(PacketNumberSpace::Application,
                                SentFrame{SentFrameKind::RetireConnectionId, false, *sequence, 0, 0}, true,
                                frame_scratch_.view(), kMinimumFramePayloadLength);
    if (error != Error::None) return error;
    peer_ids_.retirement_sent(*sequence);
  }
  return Error::None;
}

// --- Paths

std::optional<AddressKey> QuicConnection::destination_key() const {
  if (challenge_destination_) return challenge_destination_;
  if (current_key_) return current_key_;
  return paths_.default_key;
}

bool QuicConnection::accepts_datagram_from(AddressKey key, std::span<const uint8_t> address) const {
  if (!paths_.default_key) return true;  // the first datagram names the peer's address
  const Path* default_path = paths_.find(*paths_.default_key);
  if (default_path == nullptr || default_path->same_address(key, address)) return true;
  if (role_ == Role::Client) {
    // RFC 9000 §9: servers do not migrate, so a client discards whatever
    // comes from an address other than the server's, unless it chose that
    // path itself (a path it is probing or moved to, such as a preferred
    // address, RFC 9000 §9.6). Processing such a datagram would let anyone
    // who copies one server datagram and replays it from elsewhere have
    // that address challenged and, once a forwarded answer arrives, get the
    // client's traffic.
    const Path* path = paths_.find(key);
    return path != nullptr && path->same_address(key, address) && (path->validated || paths_.challenged(key));
  }
  // RFC 9000 §9: we said we do not support migration; once the handshake
  // is confirmed, a datagram from any other address is not ours.
  return !(local_parameters_.disable_active_migration && handshake_confirmed_);
}

Error QuicConnection::on_datagram_path(uint64_t packet_number) {
  if (!current_key_) return Error::None;
  const AddressKey key = *current_key_;
  if (paths_.find(key) == nullptr && paths_.default_key && *paths_.default_key != key && paths_.candidate &&
      *paths_.candidate != key) {
    // One migration candidate at a time: a newer address replaces it,
    // unless datagrams already queued for it would lose their address.
    if (queue_.goes_to(*paths_.candidate)) return Error::Dropped;
    paths_.remove(*paths_.candidate);
  }
  Result<Path*> added = paths_.add(key, current_address_);
  if (!added.ok()) return added.error();
  Path& path = *added.value();
  path.bytes_received += current_datagram_size_;

  if (!paths_.default_key) {
    // The first authenticated datagram names the peer's address.
    paths_.default_key = key;
    if (address_validated_) path.validated = true;
    return Error::None;
  }
  if (key == *paths_.default_key || path.validated) return Error::None;

  // RFC 9000 §9.3: the peer appears at a new address (migration or NAT
  // rebinding). It is answered there within the anti-amplification limit,
  // and it becomes the default once a PATH_RESPONSE proves the peer is
  // really there.
  if (!paths_.candidate) paths_.candidate = key;
  if (!handshake_confirmed_ || paths_.challenged(key) || !keys_.one_rtt.installed()) return Error::None;
  // The challenge data must be unpredictable to anyone but us (RFC 9000
  // §8.2.1): an HMAC under the 1-RTT secret of the address, the packet, a
  // counter and our connection ID.
  uint8_t message[32];
  put_u64(message, key);
  put_u64(message + 8, packet_number);
  put_u64(message + 16, challenge_counter_++);
  put_u64(message + 24, address_key_of(local_connection_id_.view()));
  Result<tls::Digest> digest = tls::hmac_sha256(keys_.one_rtt.send_secret(), {kChallengeLabel, message});
  if (!digest.ok()) return digest.error();
  Error error = paths_.add_challenge(std::span<const uint8_t, kPathDataLength>(digest.value().data(), kPathDataLength),
                                     key);
  // Too many challenges waiting: this address is challenged when it sends
  // again after some have been answered or abandoned.
  if (error == Error::LocalProtocol || error == Error::ProtocolViolation) return Error::None;
  return error;
}

void QuicConnection::on_handshake_packet_path() {
  // RFC 9000 §8.1: a Handshake packet proves the client received our
  // Initial at this address.
  if (role_ == Role::Server) address_validated_ = true;
  if (!current_key_) return;
  Path* path = paths_.find(*current_key_);
  if (path == nullptr) return;
  path->validated = true;
  paths_.default_key = path->key;
  if (paths_.candidate == path->key) paths_.candidate.reset();
}

Error QuicConnection::challenge_path(std::span<const uint8_t> address,
                                     std::span<const uint8_t, kPathDataLength> data) {
  if (fatal_error_ != Error::None) return fatal_error_;
  const AddressKey key = address_key_of(address);
  const Path* existing = paths_.find(key);
  if (existing != nullptr ? !existing->same_address(key, address) : paths_.size() >= kMaxPaths)
    return Error::LocalProtocol;
  Error error = paths_.add_challenge(data, key);
  if (error != Error::None) return error;
  Result<Path*> added = paths_.add(key, address);
  if (!added.ok()) {
    if (std::optional<size_t> index = paths_.find_challenge(data)) paths_.remove_challenge(*index);
    return added.error() == Error::OutOfMemory ? added.error() : Error::LocalProtocol;
  }
  return flush();
}

Error QuicConnection::on_path_response(const PathResponseFrame& frame) {
  if (frame.data.size() != kPathDataLength) return Error::ProtocolViolation;
  std::span<const uint8_t, kPathDataLength> data(frame.data.data(), kPathDataLength);
  std::optional<size_t> index = paths_.find_challenge(data);
  if (!index) return Error::None;  // unsolicited, or answered already
  // The answer proves the peer receives on the path the challenge went out
  // on only if it comes back on that path too (RFC 9000 §8.2.2 sends it
  // there). Arriving on another path it proves nothing about the
  // challenged one: an attacker that forwards the peer's packets could
  // otherwise get an address it holds validated. It is ignored, not an
  // error, so that a copy replayed from elsewhere cannot end the
  // connection; the challenge stays pending and is sent again until the
  // answer arrives on its path or the challenge is abandoned.
  const AddressKey key = paths_.challenges()[*index].key;
  if (current_key_ != key) return Error::None;
  paths_.remove_challenges_for(key);
  address_validated_ = true;
  Path* path = paths_.find(key);
  if (path == nullptr) return Error::None;
  path->validated = true;
  // RFC 9000 §9.4: packets now go to the validated address.
  paths_.default_key = key;
  if (paths_.candidate == key) paths_.candidate.reset();
  return Error::None;
}

Error QuicConnection::send_path_challenges() {
  if (!keys_.one_rtt.installed()) return Error::None;
  // RFC 9000 §8.2.4: a path that has not answered within three probe
  // timeouts (at least three of a new path's, from the initial RTT) is
  // abandoned.
  const Time initial_probe_timeout = kInitialRtt + 4 * (kInitialRtt / 2);
  const Time abandon_after = 3 * std::max(rtt_.probe_timeout(), initial_probe_timeout);
  for (size_t i = 0; i < paths_.challenges().size();) {
    PendingChallenge& challenge = paths_.challenges()[i];
    if (challenge.first_sent && now_ >= add_time(*challenge.first_sent, abandon_after)) {
      paths_.remove_challenge(i);
      continue;
    }
    // Each challenge goes in a packet of its own, whatever the congestion
    // window; a peer appearing at address after address without
    // acknowledging them gets kMaxPathPacketsInFlight new challenges at a
    // time. A challenge sent before goes again regardless: a lost one
    // leaves the count as it is declared lost, and the probes that resend
    // an unanswered one are paced by their own timer.
    if (challenge.sent || (!challenge.first_sent && challenges_in_flight_ >= kMaxPathPacketsInFlight)) {
      ++i;
      continue;
    }
    const std::span<const uint8_t, kPathDataLength> data(challenge.data);
    frame_scratch_.clear();
    Error error = append_path_challenge_frame(frame_scratch_, data);
    if (error != Error::None) return error;
    // The datagram is expanded to 1200 bytes where the path's budget allows
    // (RFC 9000 §8.2.1), which also gives the peer the budget to answer
    // with a full datagram of its own.
    challenge_destination_ = challenge.key;
    expand_datagram_ = true;
    error = send_single_frame(PacketNumberSpace::Application,
                              SentFrame{SentFrameKind::PathChallenge, false, 0, get_u64(data), 0}, true,
                              frame_scratch_.view(), kMinimumFramePayloadLength);
    expand_datagram_ = false;
    challenge_destination_.reset();
    if (error != Error::None) return error;
    ++challenges_in_flight_;
    PendingChallenge& sent = paths_.challenges()[i];
    sent.sent = true;
    if (!sent.first_sent) sent.first_sent = now_;
    ++i;
  }
  return Error::None;
}

std::optional<std::span<const uint8_t>> QuicConnection::datagram_address(size_t index) const {
  std::optional<uint64_t> key = queue_.address_key(index);
  if (!key) return std::nullopt;
  const Path* path = paths_.find_any(*key);
  if (path == nullptr) return std::nullopt;
  return path->address.view();
}

std::optional<std::span<const uint8_t>> QuicConnection::default_peer_address() const {
  if (!paths_.default_key) return std::nullopt;
  const Path* path = paths_.find(*paths_.default_key);
  if (path == nullptr) return std::nullopt;
  return path->address.view();
}

void QuicConnection::datagrams_drained() {
  queue_.clear();
  paths_.clean();
}

// --- Tokens

Error QuicConnection::on_new_token(const NewTokenFrame& frame) {
  // RFC 9000 §19.7: only a server sends tokens.
  if (role_ == Role::Server) return Error::ProtocolViolation;
  // A full ring overwrites its oldest token.
  const bool full = token_count_ == kMaxValidationTokens;
  ByteBuffer& slot = tokens_[full ? token_head_ : (token_head_ + token_count_) % kMaxValidationTokens];
  slot.clear();
  if (!slot.append(frame.token)) return Error::OutOfMemory;
  if (full) {
    token_head_ = (token_head_ + 1) % kMaxValidationTokens;
  } else {
    ++token_count_;
  }
  return Error::None;
}

std::span<const uint8_t> QuicConnection::validation_token(size_t index) const {
  return tokens_[(token_head_ + index) % kMaxValidationTokens].view();
}

Error QuicConnection::send_new_token(std::span<const uint8_t> token) {
  if (fatal_error_ != Error::None) return fatal_error_;
  if (role_ != Role::Server || !handshake_confirmed_ || token.empty() || closed_) return Error::LocalProtocol;
  // A free record, else the oldest one: its token is then no longer sent
  // again if lost.
  size_t slot = 0;
  for (size_t i = 0; i < kMaxTokensInFlight; ++i) {
    if (tokens_in_flight_[i].id == 0) {
      slot = i;
      break;
    }
    if (tokens_in_flight_[i].id < tokens_in_flight_[slot].id) slot = i;
  }
  TokenInFlight& record = tokens_in_flight_[slot];
  record.token.clear();
  if (!record.token.append(token)) return Error::OutOfMemory;
  record.id = next_token_id_++;
  record.resend = false;
  Error error = send_new_token_frame(slot);
  if (error != Error::None) {
    record.id = 0;
    record.token.clear();
    return error == Error::OutOfMemory ? error : Error::LocalProtocol;
  }
  return flush();
}

Error QuicConnection::send_new_token_frame(size_t slot) {
  TokenInFlight& record = tokens_in_flight_[slot];
  frame_scratch_.clear();
  Error error = append_new_token_frame(frame_scratch_, record.token.view());
  if (error != Error::None) return error;
  error = send_single_frame(PacketNumberSpace::Application, SentFrame{SentFrameKind::NewToken, false, record.id, 0, 0},
                            true, frame_scratch_.view(), kMinimumFramePayloadLength);
  if (error == Error::None) record.resend = false;
  return error;
}

Error QuicConnection::send_tokens() {
  if (!keys_.one_rtt.installed()) return Error::None;
  for (size_t i = 0; i < kMaxTokensInFlight; ++i) {
    if (tokens_in_flight_[i].id == 0 || !tokens_in_flight_[i].resend) continue;
    Error error = send_new_token_frame(i);
    // A token that no longer fits a packet (the peer lowered nothing, but
    // be safe) is given up rather than blocking the scheduler.
    if (error == Error::TooLarge) {
      tokens_in_flight_[i].id = 0;
      continue;
    }
    if (error != Error::None) return error;
  }
  return Error::None;
}

// --- Loss and acknowledgement of the frames above

void QuicConnection::requeue_path_frame(const SentFrame& frame) {
  switch (frame.kind) {
    case SentFrameKind::NewConnectionId: local_ids_.announcement_lost(frame.id); return;
    case SentFrameKind::RetireConnectionId: (void)peer_ids_.retirement_lost(frame.id); return;
    case SentFrameKind::PathChallenge: {
      uint8_t data[kPathDataLength];
      put_u64(data, frame.offset);
      // Sent again while it waits for its answer (RFC 9000 §13.3).
      if (std::optional<size_t> index = paths_.find_challenge(data)) paths_.challenges()[*index].sent = false;
      return;
    }
    case SentFrameKind::NewToken:
      for (TokenInFlight& record : tokens_in_flight_)
        if (record.id == frame.id && record.id != 0) record.resend = true;
      return;
    default: return;
  }
}

void QuicConnection::path_packet_left_flight(const SentFrame& frame) {
  if (frame.kind == SentFrameKind::PathChallenge && challenges_in_flight_ > 0) --challenges_in_flight_;
  if (frame.kind == SentFrameKind::PathResponse && responses_in_flight_ > 0) --responses_in_flight_;
}

void QuicConnection::on_path_frame_acked(const SentFrame& frame) {
  path_packet_left_flight(frame);
  if (frame.kind == SentFrameKind::RetireConnectionId) peer_ids_.retirement_acked(frame.id);
  if (frame.kind != SentFrameKind::NewToken) return;
  for (TokenInFlight& record : tokens_in_flight_) {
    if (record.id == frame.id && record.id != 0) {
      record.id = 0;
      record.token.clear();
    }
  }
}

}  // namespace wirl::quic
