// 1-RTT key phases and the key update, sending and receiving sides.
#include "tls/key_update.h"

#include <utility>

#include "tls/crypto_memory.h"

namespace wirl::tls {

Error OneRttKeys::install(const Secret& send_secret, const Secret& receive_secret) {
  clear();
  Result<PacketKeys> send_keys = derive_packet_keys(send_secret);
  Result<PacketKeys> receive_keys = derive_packet_keys(receive_secret);
  if (!send_keys.ok() || !receive_keys.ok()) return Error::OutOfMemory;
  Error error = send_.install(send_keys.value());
  if (error == Error::None) error = receive_.install(receive_keys.value());
  if (error != Error::None) {
    clear();
    return error;
  }
  send_secret_ = send_secret;
  receive_secret_ = receive_secret;
  installed_ = true;
  return Error::None;
}

void OneRttKeys::clear() {
  send_.clear();
  receive_.clear();
  previous_receive_.clear();
  next_receive_.clear();
  wipe_secret(send_secret_);
  wipe_secret(receive_secret_);
  send_phase_ = receive_phase_ = previous_phase_ = false;
  installed_ = false;
}

Result<UnprotectedHeader> OneRttKeys::unprotect_header(std::span<uint8_t> packet, size_t packet_number_offset) {
  return receive_.unprotect_header(packet, packet_number_offset);
}

Error OneRttKeys::update_send_keys() {
  if (!installed_) return Error::LocalProtocol;
  Result<Secret> next_secret = next_application_secret(send_secret_);
  if (!next_secret.ok()) return next_secret.error();
  Result<PacketKeys> next_keys = derive_updated_packet_keys(next_secret.value(), send_.keys().header_protection_key);
  if (!next_keys.ok()) return next_keys.error();
  // Re-keying an existing context does not allocate, so this cannot leave the
  // send side half-updated in practice; a library failure clears it.
  if (Error error = send_.install(next_keys.value()); error != Error::None) return error;
  send_secret_ = next_secret.value();
  send_phase_ = !send_phase_;
  return Error::None;
}

Result<size_t> OneRttKeys::try_open(PacketProtection& keys, bool expected_phase, bool key_phase,
                                    uint64_t packet_number, std::span<uint8_t> packet, size_t header_length) {
  if (key_phase != expected_phase) return Error::Dropped;
  return keys.open(packet_number, packet, header_length);
}

Result<size_t> OneRttKeys::open(bool key_phase, uint64_t packet_number, std::span<uint8_t> packet,
                                size_t header_length) {
  if (!installed_) return Error::Dropped;

  Result<size_t> opened = try_open(receive_, receive_phase_, key_phase, packet_number, packet, header_length);
  if (opened.ok() || opened.error() != Error::Dropped) return opened;

  // A packet in the other phase may start the peer's next generation. The
  // next keys are derived for each such packet rather than cached, so a run
  // of forged packets costs derivations but never changes state.
  if (key_phase != receive_phase_) {
    Result<Secret> next_secret = next_application_secret(receive_secret_);
    if (!next_secret.ok()) return next_secret.error();
    Result<PacketKeys> next_keys =
        derive_updated_packet_keys(next_secret.value(), receive_.keys().header_protection_key);
    if (!next_keys.ok()) return next_keys.error();
    if (Error error = next_receive_.install(next_keys.value()); error != Error::None) return error;
    opened = try_open(next_receive_, !receive_phase_, key_phase, packet_number, packet, header_length);
    if (opened.ok()) {
      // current -> previous, next -> current; the old previous contexts
      // become the scratch for the generation after.
      std::swap(previous_receive_, receive_);
      previous_phase_ = receive_phase_;
      std::swap(receive_, next_receive_);
      receive_secret_ = next_secret.value();
      receive_phase_ = !receive_phase_;
      if (send_phase_ != receive_phase_) {
        if (Error error = update_send_keys(); error != Error::None) return error;
      }
      return opened;
    }
    if (opened.error() != Error::Dropped) return opened;
  }

  // A packet delayed from before the last update still opens with the
  // previous generation.
  if (previous_receive_.installed()) {
    return try_open(previous_receive_, previous_phase_, key_phase, packet_number, packet, header_length);
  }
  return Error::Dropped;
}

}  // namespace wirl::tls
