// 1-RTT key updates and the AEAD limits (RFC 9001 §6): when the connection
// may start an update, counting the packets each send key seals and
// updating before the confidentiality limit, and counting the received
// packets that fail to open against the integrity limit.
#include <optional>
#include <string_view>
#include <utility>

#include "quic/connection.h"

namespace wirl::quic {

namespace {

// The transport error code AEAD_LIMIT_REACHED (RFC 9000 §20.1).
constexpr uint64_t kAeadLimitReachedCode = 0x0f;
constexpr std::string_view kAeadLimitReachedReason = "AeadLimitReached";

}  // namespace

QuicConnection::KeyUpdateRefusal QuicConnection::key_update_refusal() const {
  if (!keys_.one_rtt.installed()) return KeyUpdateRefusal::NoKeys;
  // RFC 9001 §6.1: not before the handshake is confirmed, and not again
  // before the peer acknowledged a packet sealed with the current keys.
  // A second update the peer has not seen the first of would leave it
  // unable to open anything we send (it tries only the next generation).
  if (!handshake_confirmed_) return KeyUpdateRefusal::NotConfirmed;
  if (key_update_unacknowledged_) return KeyUpdateRefusal::Unacknowledged;
  return KeyUpdateRefusal::None;
}

Error QuicConnection::request_key_update() {
  if (fatal_error_ != Error::None) return fatal_error_;
  if (key_update_refusal() != KeyUpdateRefusal::None) return Error::LocalProtocol;
  return advance_send_keys();
}

Error QuicConnection::advance_send_keys() {
  if (Error error = keys_.one_rtt.update_send_keys(); error != Error::None) return error;
  send_keys_advanced();
  return Error::None;
}

void QuicConnection::send_keys_advanced() {
  ++send_key_generation_;
  packets_sealed_with_key_ = 0;
  key_phase_first_packet_.reset();
  key_update_unacknowledged_ = true;
}

Error QuicConnection::keep_send_key_within_limit() {
  // RFC 9001 §6.6: a key seals at most the confidentiality limit's count of
  // packets. The keys move on by themselves once three quarters are used,
  // which leaves the last quarter for the acknowledgement an update waits
  // for; one packet is always kept for the CONNECTION_CLOSE.
  const uint64_t limit = aead_limits_.confidentiality;
  if (packets_sealed_with_key_ < limit - limit / 4) return Error::None;
  if (key_update_refusal() == KeyUpdateRefusal::None) return advance_send_keys();
  if (packets_sealed_with_key_ + 1 < limit) return Error::None;
  // The keys are spent and cannot be replaced (the handshake is not
  // confirmed, or the peer never acknowledged the last update): the
  // connection ends, its close the last packet these keys seal.
  return close_for_aead_limit();
}

Error QuicConnection::on_authentication_failure() {
  // RFC 9001 §6.6: forged packets are counted over the connection's life,
  // across every key; past the integrity limit an attacker could hope to
  // get one accepted, so the connection ends instead.
  if (++authentication_failures_ <= aead_limits_.integrity) return Error::Dropped;
  return close_for_aead_limit();
}

Error QuicConnection::close_for_aead_limit() {
  // The close goes to the peer's address, not to wherever the forgery that
  // used up the limit came from.
  const std::optional<AddressKey> datagram_key = std::exchange(current_key_, std::nullopt);
  Error error = close(false, kAeadLimitReachedCode,
                      {reinterpret_cast<const uint8_t*>(kAeadLimitReachedReason.data()),
                       kAeadLimitReachedReason.size()});
  current_key_ = datagram_key;
  if (error == Error::OutOfMemory) return error;
  // A close that cannot be sent (no keys left to send it with) still ends
  // the connection.
  closed_ = true;
  return Error::AeadLimitReached;
}

}  // namespace wirl::quic
