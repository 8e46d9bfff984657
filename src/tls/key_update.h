// The 1-RTT key state of a connection and the QUIC key update (RFC 9001 §6):
// the current send and receive keys with their key phases, the application
// traffic secrets they came from, and the previous receive keys kept for
// packets delayed across an update.
//
// Every generation keeps the header-protection keys of generation 0, so header
// protection is applied and removed the same way before and after updates.
// The cipher contexts are allocated once at install() and re-keyed on every
// update; updating and opening packets never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/key_schedule.h"
#include "tls/packet_protection.h"

namespace wirl::tls {

class OneRttKeys {
 public:
  // Installs generation 0 of both directions, both key phases 0, and keeps
  // both secrets for later updates. Any previous receive keys are dropped.
  // Errors: OutOfMemory (the object is then cleared).
  [[nodiscard]] Error install(const Secret& send_secret, const Secret& receive_secret);

  // Discards every key and secret.
  void clear();

  bool installed() const { return installed_; }
  bool send_key_phase() const { return send_phase_; }
  bool receive_key_phase() const { return receive_phase_; }
  bool has_previous_receive_keys() const { return previous_receive_.installed(); }

  // The current send keys: seal() and protect_header() for the next 1-RTT
  // packet, whose header must carry send_key_phase(). Valid until the next
  // update or clear().
  PacketProtection& send() { return send_; }
  const Secret& send_secret() const { return send_secret_; }
  const Secret& receive_secret() const { return receive_secret_; }

  // Removes header protection from a received 1-RTT packet (see
  // PacketProtection::unprotect_header). Errors: Dropped, OutOfMemory.
  Result<UnprotectedHeader> unprotect_header(std::span<uint8_t> packet, size_t packet_number_offset);

  // Advances the send side one generation: the next send secret, key and IV
  // (RFC 9001 §6.1), and the opposite send key phase. There is no check that
  // an earlier update was acknowledged; every call advances once.
  // Errors: LocalProtocol before install(); OutOfMemory.
  [[nodiscard]] Error update_send_keys();

  // Opens a received 1-RTT packet (header protection already removed, as for
  // PacketProtection::open) carrying `key_phase`:
  //  1. with the current keys when the phase is the current receive phase;
  //  2. otherwise with the next generation's keys, computed afresh; success
  //     makes them current, keeps the old current keys as the previous ones,
  //     flips the receive phase and, when the peer started the update (the
  //     send phase differs from the new receive phase), advances the send side
  //     so the reply carries the same phase (RFC 9001 §6.2);
  //  3. otherwise with the previous keys when the phase is theirs, changing
  //     no state.
  // Returns the payload length. Errors: Dropped when no attempt succeeds (the
  // bytes are then unchanged); OutOfMemory.
  Result<size_t> open(bool key_phase, uint64_t packet_number, std::span<uint8_t> packet, size_t header_length);

 private:
  // Returns the result of `keys.open`, or Dropped when `key_phase` is not
  // `expected_phase`: a phase mismatch fails like a bad tag.
  static Result<size_t> try_open(PacketProtection& keys, bool expected_phase, bool key_phase, uint64_t packet_number,
                                 std::span<uint8_t> packet, size_t header_length);

  Secret send_secret_{};
  Secret receive_secret_{};
  PacketProtection send_;
  PacketProtection receive_;
  PacketProtection previous_receive_;
  // Scratch for the next receive generation, kept to reuse its contexts.
  PacketProtection next_receive_;
  bool send_phase_ = false;
  bool receive_phase_ = false;
  bool previous_phase_ = false;
  bool installed_ = false;
};

}  // namespace wirl::tls
