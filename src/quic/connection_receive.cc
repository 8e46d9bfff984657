// Receiving: the walk over a datagram's packets, removing packet protection,
// duplicate detection, the frames of each packet and what they do to the
// connection (acknowledgements, CRYPTO data for the handshake, stream
// frames, closes), Retry and Version Negotiation on a client, and Version
// Negotiation answers on a server.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "quic/connection.h"
#include "quic/frame_admission.h"
#include "quic/frame_decoder.h"
#include "quic/stateless_packets.h"
#include "tls/retry_integrity.h"

namespace wirl::quic {

namespace {

tls::EncryptionLevel level_of(PacketNumberSpace space) { return static_cast<tls::EncryptionLevel>(space); }

}  // namespace

Error QuicConnection::receive_datagram(std::span<const uint8_t> datagram, Time now,
                                       std::span<const uint8_t> address_key, uint8_t ecn) {
  set_clock(now);
  current_ecn_ = ecn & 3;
  if (fatal_error_ != Error::None) return fatal_error_;
  streams_.clear_touched();
  if (closed_) return Error::ProtocolViolation;
  std::optional<AddressKey> key;
  if (!address_key.empty()) key = address_key_of(address_key);
  if (key && !accepts_datagram_from(*key, address_key)) return Error::None;
  bytes_received_ += datagram.size();
  current_address_ = address_key;
  current_key_ = key;
  current_datagram_size_ = datagram.size();
  datagram_path_done_ = false;
  datagram_refused_ = false;

  Error error = Error::None;
  DatagramWalker walker(datagram, role_ == Role::Server);
  while (std::optional<WalkedPacket> packet = walker.next()) {
    error = process_packet(*packet, datagram.size());
    if (error == Error::Dropped) {
      error = Error::None;
      continue;
    }
    if (error != Error::None || closed_) break;
  }
  // The handshake may have produced messages; they leave now, Initial
  // first, together with the acknowledgements already sent. A client's
  // probe gets our unacknowledged handshake data again at once, rather
  // than at our own probe timer.
  if (handshake_probe_received_ && error == Error::None && !closed_) requeue_handshake_crypto();
  handshake_probe_received_ = false;
  if (error == Error::None && !closed_) {
    // Handshake data goes only after all the Initial data: an Initial
    // packet held back by the anti-amplification limit holds back what
    // the peer could not read without it.
    error = send_crypto(PacketNumberSpace::Initial);
    if (error == Error::None) error = send_crypto(PacketNumberSpace::Handshake);
    // A challenge this datagram triggered leaves with the answers.
    if (error == Error::None || error == Error::AmplificationLimited) error = send_path_challenges();
    if (error == Error::AmplificationLimited) error = Error::None;
  }
  current_address_ = {};
  current_key_.reset();
  if (error != Error::None) return fail(error);
  return Error::None;
}

tls::PacketProtection* QuicConnection::receive_keys(PacketNumberSpace which, bool zero_rtt) {
  switch (which) {
    case PacketNumberSpace::Initial:
      return keys_.initial_receive.installed() ? &keys_.initial_receive : nullptr;
    case PacketNumberSpace::Handshake:
      return keys_.handshake_receive.installed() ? &keys_.handshake_receive : nullptr;
    case PacketNumberSpace::Application:
      if (zero_rtt) return role_ == Role::Server && keys_.zero_rtt.installed() ? &keys_.zero_rtt : nullptr;
      return nullptr;  // 1-RTT goes through OneRttKeys
  }
  return nullptr;
}

Error QuicConnection::process_packet(const WalkedPacket& packet, size_t datagram_size) {
  switch (packet.type) {
    case WalkedPacketType::Initial:
      return process_protected(PacketNumberSpace::Initial, false, packet.bytes, packet.header.packet_number_offset,
                               &packet.header);
    case WalkedPacketType::Handshake:
      return process_protected(PacketNumberSpace::Handshake, false, packet.bytes,
                               packet.header.packet_number_offset, &packet.header);
    case WalkedPacketType::ZeroRtt:
      return process_protected(PacketNumberSpace::Application, true, packet.bytes,
                               packet.header.packet_number_offset, &packet.header);
    case WalkedPacketType::Retry: return on_retry(packet);
    case WalkedPacketType::VersionNegotiation: return on_version_negotiation(packet);
    case WalkedPacketType::UnsupportedVersion: return answer_unsupported_version(packet);
    case WalkedPacketType::ShortHeader: {
      // The Destination Connection ID is one of ours, with the length we
      // chose (RFC 9000 §5.2).
      std::span<const uint8_t> bytes = packet.bytes;
      std::optional<LocalConnectionIds::Match> match;
      if (bytes.size() > 1 && (bytes[0] & 0x40) != 0) match = local_ids_.match(bytes.subspan(1));
      Error error = Error::Dropped;
      if (match && bytes.size() > 1 + match->length) {
        packet_local_sequence_ = match->sequence;
        error = process_protected(PacketNumberSpace::Application, false, bytes, 1 + match->length, nullptr);
      }
      if (error == Error::Dropped && datagram_size >= 21 && is_stateless_reset(bytes)) {
        // RFC 9000 §10.3: the peer lost our state; the connection is over.
        closed_ = true;
        return Error::None;
      }
      return error;
    }
  }
  return Error::Dropped;
}

bool QuicConnection::is_stateless_reset(std::span<const uint8_t> bytes) const {
  if (bytes.size() < kStatelessResetTokenLength) return false;
  // RFC 9000 §10.3.1: the token of the transport parameters (sequence 0)
  // and of every connection ID the peer issued since.
  std::span<const uint8_t, kStatelessResetTokenLength> tail(bytes.data() + bytes.size() - kStatelessResetTokenLength,
                                                             kStatelessResetTokenLength);
  return peer_ids_.matches_reset_token(tail, peer_parameters_.stateless_reset_token);
}

Error QuicConnection::process_protected(PacketNumberSpace which, bool zero_rtt, std::span<const uint8_t> bytes,
                                        size_t packet_number_offset, const LongHeader* header) {
  Space& s = space(which);
  bool one_rtt = which == PacketNumberSpace::Application && !zero_rtt;
  tls::PacketProtection* keys = one_rtt ? nullptr : receive_keys(which, zero_rtt);
  if (s.discarded || (one_rtt ? !keys_.one_rtt.installed() : keys == nullptr)) return Error::Dropped;
  if (datagram_refused_) return Error::Dropped;
  // A long header carries the ID the handshake chose (sequence 0).
  if (header != nullptr) packet_local_sequence_ = 0;

  // Opened in a private copy: the caller's datagram is never modified.
  opened_packet_.clear();
  if (!opened_packet_.append(bytes)) return Error::OutOfMemory;
  std::span<uint8_t> packet(opened_packet_.data(), opened_packet_.size());
  Result<tls::UnprotectedHeader> unprotected = one_rtt ? keys_.one_rtt.unprotect_header(packet, packet_number_offset)
                                                       : keys->unprotect_header(packet, packet_number_offset);
  if (!unprotected.ok()) return unprotected.error();
  size_t header_length = packet_number_offset + unprotected.value().packet_number_length;
  if (header_length > packet.size()) return Error::Dropped;
  uint64_t packet_number = recover_packet_number(s.received.largest(), unprotected.value().truncated_packet_number,
                                                 unprotected.value().packet_number_length);
  const bool send_phase = keys_.one_rtt.send_key_phase();
  Result<size_t> opened =
      one_rtt ? keys_.one_rtt.open((unprotected.value().first_byte & 0x04) != 0, packet_number, packet, header_length)
              : keys->open(packet_number, packet, header_length);
  if (!opened.ok()) return opened.error() == Error::Dropped ? on_authentication_failure() : opened.error();
  // RFC 9000 §17.2, §17.3.1: the reserved bits, unmasked, must be zero. A
  // packet that authenticates was sent as it is, so nonzero bits are the
  // peer's violation; one that does not was dropped above and tells nothing.
  const uint8_t reserved_bits = header != nullptr ? kLongHeaderReservedBits : kShortHeaderReservedBits;
  if ((unprotected.value().first_byte & reserved_bits) != 0) return Error::ReservedBitsSet;
  // The peer started a key update and our send keys followed it.
  if (one_rtt && keys_.one_rtt.send_key_phase() != send_phase) send_keys_advanced();
  if (s.received.contains(packet_number)) return Error::None;  // a duplicate: dropped silently
  if (!datagram_path_done_) {
    datagram_path_done_ = true;
    if (Error error = on_datagram_path(packet_number); error != Error::None) {
      datagram_refused_ = true;
      return error;
    }
  }

  if (which == PacketNumberSpace::Initial && header != nullptr && role_ == Role::Client &&
      !peer_connection_id_from_initial_) {
    // RFC 9000 §7.2: the server's first Initial chooses the ID we address it by.
    if (!ConnectionId::from_bytes(header->source_connection_id, peer_connection_id_)) return Error::Dropped;
    ids_.server_source = peer_connection_id_;
    peer_connection_id_from_initial_ = true;
    peer_ids_.start(peer_connection_id_);
  }
  any_packet_processed_ = true;
  if (which == PacketNumberSpace::Initial) initial_processed_ = true;
  last_received_ = now_;
  if (which == PacketNumberSpace::Handshake) on_handshake_packet_path();

  Error error = process_frames(which, header != nullptr, {packet.data() + header_length, opened.value()});
  if (error != Error::None) return error;
  if (s.discarded) return Error::None;  // the handshake confirmed inside this packet
  s.received.record(packet_number, now_);
  switch (current_ecn_) {
    case 1: ++s.ecn_received.ect1; break;
    case 2: ++s.ecn_received.ect0; break;
    case 3: ++s.ecn_received.ecn_ce; break;
    default: break;
  }
  if (current_ecn_ != 0) {
    s.ecn_received_any = true;
    // A congestion mark is reported at once (RFC 9000 §13.4.1).
    if (current_ecn_ == 3) s.received.ack_needed = true;
  }
  restart_idle_timer(now_);
  // Initial and Handshake packets are acknowledged at once (RFC 9000
  // §13.2.1), and so is a packet from an address other than the peer's
  // current one, which is answered at that address (RFC 9000 §9.3). Other
  // application packets are acknowledged by the next flush(), which the
  // caller runs when it sends: the datagrams received up to then share one
  // ACK frame instead of each ack-eliciting packet drawing an ACK-only
  // packet of its own.
  const bool from_current_path = !current_key_ || paths_.default_key == current_key_;
  if (s.received.ack_needed && !closed_ && (which != PacketNumberSpace::Application || !from_current_path)) {
    error = send_ack(which);
    if (error == Error::AmplificationLimited) error = Error::None;
  }
  return error;
}

Error QuicConnection::process_frames(PacketNumberSpace which, bool long_header, std::span<const uint8_t> payload) {
  bool ack_eliciting = false;
  while (!payload.empty()) {
    Result<DecodedFrame> decoded = decode_frame(payload);
    if (!decoded.ok()) {
      // RFC 9000 §12.4: an unknown type, or a frame whose fields do not
      // decode, is a FRAME_ENCODING_ERROR.
      return decoded.error() == Error::UnknownFrameType ? Error::UnknownFrameType : Error::FrameEncodingError;
    }
    const Frame& frame = decoded.value().frame;
    Result<bool> admitted = admit_frame(frame, which, long_header);
    if (!admitted.ok()) return admitted.error();
    ack_eliciting |= admitted.value();
    payload = payload.subspan(decoded.value().length);
    Error error = apply_frame(which, frame);
    if (error != Error::None) return error;
    if (closed_) return Error::None;  // the peer closed: nothing after it matters
  }
  if (ack_eliciting) space(which).received.ack_needed = true;
  return Error::None;
}

Error QuicConnection::apply_frame(PacketNumberSpace which, const Frame& frame) {
  switch (kind_of(frame)) {
    case FrameKind::Padding: return Error::None;
    case FrameKind::Ping:
      // A PING in a handshake space is the client's probe: it is missing
      // something we sent (RFC 9002 §6.2.3).
      if (which != PacketNumberSpace::Application && role_ == Role::Server) handshake_probe_received_ = true;
      return Error::None;
    case FrameKind::Ack: return on_ack(which, std::get<AckFrame>(frame));
    case FrameKind::Crypto: return on_crypto(which, std::get<CryptoFrame>(frame));
    case FrameKind::NewToken: return on_new_token(std::get<NewTokenFrame>(frame));
    case FrameKind::Stream: return streams_.on_stream(std::get<StreamFrame>(frame));
    case FrameKind::ResetStream: return streams_.on_reset_stream(std::get<ResetStreamFrame>(frame));
    case FrameKind::StopSending: return streams_.on_stop_sending(std::get<StopSendingFrame>(frame));
    case FrameKind::MaxData: streams_.on_max_data(std::get<MaxDataFrame>(frame).maximum_data); return Error::None;
    case FrameKind::MaxStreamData: return streams_.on_max_stream_data(std::get<MaxStreamDataFrame>(frame));
    case FrameKind::MaxStreams: return streams_.on_max_streams(std::get<MaxStreamsFrame>(frame));
    case FrameKind::DataBlocked:
      streams_.on_data_blocked(std::get<DataBlockedFrame>(frame).maximum_data);
      return Error::None;
    case FrameKind::StreamDataBlocked: return streams_.on_stream_data_blocked(std::get<StreamDataBlockedFrame>(frame));
    case FrameKind::StreamsBlocked: return streams_.on_streams_blocked(std::get<StreamsBlockedFrame>(frame));
    case FrameKind::NewConnectionId: return on_new_connection_id(std::get<NewConnectionIdFrame>(frame));
    case FrameKind::RetireConnectionId: return on_retire_connection_id(std::get<RetireConnectionIdFrame>(frame));
    case FrameKind::PathChallenge: {
      // RFC 9000 §8.2.2: every challenge is answered, at once. Answers go
      // whatever the congestion window, so they are bounded by number
      // instead: a flood of challenges gets kMaxPathPacketsInFlight answers
      // until some are acknowledged or lost, and a peer that needs more
      // sends more challenges.
      if (responses_in_flight_ >= kMaxPathPacketsInFlight) return Error::None;
      Error error = send_path_response(std::get<PathChallengeFrame>(frame).data);
      return error == Error::AmplificationLimited ? Error::None : error;
    }
    case FrameKind::PathResponse: return on_path_response(std::get<PathResponseFrame>(frame));
    case FrameKind::ConnectionClose: {
      const auto& close = std::get<ConnectionCloseFrame>(frame);
      if (!peer_close_) {
        PeerClose record;
        record.error_code = close.error_code;
        record.is_application = close.is_application;
        if (!record.reason.append(close.reason.first(std::min(close.reason.size(), kMaxPeerCloseReason))))
          return Error::OutOfMemory;
        peer_close_ = std::move(record);
      }
      closed_ = true;
      return Error::None;
    }
    case FrameKind::HandshakeDone:
      if (role_ == Role::Server) return Error::ProtocolViolation;
      if (!handshake_confirmed_) {
        // RFC 9001 §4.1.2: the client's handshake is confirmed; the
        // handshake spaces and their keys are no longer needed.
        handshake_confirmed_ = true;
        discard_space(PacketNumberSpace::Initial);
        discard_space(PacketNumberSpace::Handshake);
      }
      return Error::None;
  }
  return Error::ProtocolViolation;
}

Error QuicConnection::on_ack(PacketNumberSpace which, const AckFrame& frame) {
  Space& s = space(which);
  if (frame.largest_acknowledged >= s.next_packet_number) return Error::ProtocolViolation;
  // RFC 9000 §19.3.1: a range reaching below packet number 0 is a
  // FRAME_ENCODING_ERROR.
  if (frame.first_range > frame.largest_acknowledged) return Error::FrameEncodingError;
  if (which == PacketNumberSpace::Application) {
    uint64_t exponent = peer_parameters_.ack_delay_exponent.value_or(kDefaultAckDelayExponent);
    if (exponent > kMaxAckDelayExponent || frame.ack_delay > (UINT64_MAX >> exponent)) return Error::ProtocolViolation;
  }
  std::optional<uint64_t> largest_newly_acked;
  std::optional<Time> largest_sent;  // send time of the largest acknowledged, if newly acknowledged
  bool newly_ack_eliciting = false;
  uint64_t newly_marked = 0;
  AckRangeReader reader(frame);
  for (size_t count = 0; count < kMaxAckRanges; ++count) {
    Result<std::optional<AckRange>> range = reader.next();
    if (!range.ok()) return range.error();
    if (!range.value()) break;
    s.sent.remove_range(range.value()->smallest, range.value()->largest, [&](const SentPacket& packet) {
      if (!largest_newly_acked || packet.packet_number > *largest_newly_acked)
        largest_newly_acked = packet.packet_number;
      if (packet.packet_number == frame.largest_acknowledged && !packet.untimed) largest_sent = packet.time_sent;
      newly_ack_eliciting = newly_ack_eliciting || packet.ack_eliciting;
      if (packet.ecn_marked) ++newly_marked;
      leave_flight(which, packet);
      if (packet.in_flight) congestion_.on_acked(packet.time_sent, packet.size);
      on_packet_acked(packet);
    });
  }
  // RFC 9001 §6.1: a packet sealed with the current keys arrived (ACK-only
  // packets are acknowledged too, though never on their own), so the peer
  // has the keys; another update may follow.
  if (which == PacketNumberSpace::Application && key_phase_first_packet_ &&
      frame.largest_acknowledged >= *key_phase_first_packet_)
    key_update_unacknowledged_ = false;
  if (!largest_newly_acked) return Error::None;
  if (!s.largest_acked || *largest_newly_acked > *s.largest_acked) s.largest_acked = *largest_newly_acked;
  on_ack_ecn(which, frame, newly_marked, largest_sent);
  after_ack(which, largest_sent, newly_ack_eliciting, ack_delay_of(which, frame));
  return streams_.close_reason() != nullptr ? Error::StreamLimitError : Error::None;
}

void QuicConnection::on_packet_acked(const SentPacket& packet) {
  switch (packet.frame.kind) {
    case SentFrameKind::NewConnectionId:
    case SentFrameKind::RetireConnectionId:
    case SentFrameKind::PathChallenge:
    case SentFrameKind::PathResponse:
    case SentFrameKind::NewToken: on_path_frame_acked(packet.frame); return;
    default: streams_.on_frame_acked(packet.frame); return;
  }
}

void QuicConnection::on_packet_lost(const SentPacket& packet) {
  path_packet_left_flight(packet.frame);
  requeue(packet.frame);
}

Error QuicConnection::on_crypto(PacketNumberSpace which, const CryptoFrame& frame) {
  Space& s = space(which);
  if (frame.offset > kVarintMax - frame.data.size()) return Error::ProtocolViolation;
  ReassemblyLimits limits{kMaxCryptoChunks, kMaxCryptoChunkBytes, true, Error::ProtocolViolation};
  Error error = s.crypto_receive.insert(frame.offset, frame.data, limits);
  if (error != Error::None) return error;
  return drive_handshake(level_of(which));
}

Error QuicConnection::drive_handshake(tls::EncryptionLevel level) {
  Space& s = spaces_[static_cast<size_t>(level)];
  for (;;) {
    std::span<const uint8_t> readable = s.crypto_receive.readable();
    if (readable.empty()) break;
    tls::HandshakeProgress progress = role_ == Role::Client ? client_.process(level, readable, handshake_io())
                                                            : server_.process(level, readable, handshake_io());
    if (!progress.ok()) return handshake_failed(progress.error());
    if (progress.value() == 0) break;
    s.crypto_receive.consume(progress.value());
    Error error = after_handshake_step();
    if (error != Error::None) return error;
    if (s.discarded) break;
  }
  return Error::None;
}

Error QuicConnection::handshake_failed(Error error) {
  // A peer's invalid transport parameters close with their own code.
  if (error == Error::OutOfMemory || error == Error::TransportParameterError) return error;
  tls::TlsAlert alert = handshake_alert();
  if (alert == tls::TlsAlert::None) return Error::ProtocolViolation;
  // RFC 9001 §4.8: a TLS alert closes the connection with CRYPTO_ERROR, the
  // alert description added to 0x100. The reason phrase says in words what
  // the peer's certificate or messages got wrong, for whoever reads its logs.
  std::string_view reason(handshake_failure_reason());
  Error close_error = close(false, kCryptoErrorBase + static_cast<uint8_t>(alert),
                            {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
  if (close_error == Error::OutOfMemory) return close_error;
  return Error::CryptoError;
}

Error QuicConnection::after_handshake_step() {
  std::optional<TransportParameters> peer =
      role_ == Role::Client ? client_.take_peer_transport_parameters() : server_.take_peer_transport_parameters();
  if (peer) {
    if (role_ == Role::Client && client_.early_data_offered() && !client_.early_data_accepted()) {
      if (Error error = on_early_data_refused(*peer); error != Error::None) return error;
    } else {
      apply_peer_parameters(*peer);
    }
  }
  if (role_ == Role::Server && server_.take_completion()) {
    // RFC 9001 §4.1.2: the server's handshake is confirmed once the client's
    // Finished verifies; it says so with HANDSHAKE_DONE and drops the
    // handshake spaces. The client has 1-RTT keys now: whatever it sent in
    // 0-RTT and we did not get, it sends again in 1-RTT (RFC 9001 §4.9.3).
    handshake_confirmed_ = true;
    keys_.zero_rtt.clear();
    Error error = send_handshake_done();
    if (error != Error::None && error != Error::AmplificationLimited) return error;
    discard_space(PacketNumberSpace::Initial);
    discard_space(PacketNumberSpace::Handshake);
  }
  return Error::None;
}

Error QuicConnection::on_retry(const WalkedPacket& packet) {
  // RFC 9000 §17.2.5.2: a client accepts one Retry, before any other packet
  // from the server, with a token and a valid integrity tag. A server must
  // choose a new connection ID for it (RFC 9000 §17.2.5.1): a Retry naming
  // the ID the client first chose is discarded too.
  if (role_ != Role::Client || retry_processed_ || any_packet_processed_) return Error::Dropped;
  const LongHeader& header = packet.header;
  if (!(local_connection_id_ == header.destination_connection_id) || header.source_connection_id.empty() ||
      ids_.original_destination == header.source_connection_id || header.token.empty() ||
      header.retry_integrity_tag.size() != kRetryIntegrityTagLength)
    return Error::Dropped;
  Error valid = tls::verify_retry_integrity(ids_.original_destination.view(), packet.bytes);
  if (valid != Error::None) return valid == Error::OutOfMemory ? Error::OutOfMemory : Error::Dropped;

  ConnectionId retry_source;
  if (!ConnectionId::from_bytes(header.source_connection_id, retry_source)) return Error::Dropped;
  token_.clear();
  if (!token_.append(header.token)) return Error::OutOfMemory;
  peer_connection_id_ = retry_source;
  ids_.retry_source = retry_source;
  retry_processed_ = true;
  Result<tls::InitialKeys> initial = tls::derive_initial_keys(retry_source.view());
  if (!initial.ok()) return initial.error();
  Error error = keys_.initial_send.install(initial.value().client);
  if (error == Error::None) error = keys_.initial_receive.install(initial.value().server);
  if (error != Error::None) return error;
  // Everything sent in Initial packets goes again under the new keys;
  // packet numbers continue (RFC 9000 §17.2.5.3).
  Space& initial_space = space(PacketNumberSpace::Initial);
  initial_space.sent.remove_if([&](SentPacket& sent) {
    leave_flight(PacketNumberSpace::Initial, sent);
    return true;
  });
  initial_space.loss_time.reset();
  initial_space.crypto_retransmit.clear();
  initial_space.crypto_sent = 0;
  error = send_crypto(PacketNumberSpace::Initial);
  return error == Error::AmplificationLimited ? Error::None : error;
}

Error QuicConnection::on_version_negotiation(const WalkedPacket& packet) {
  if (role_ != Role::Client || any_packet_processed_ || retry_processed_) return Error::Dropped;
  Result<VersionNegotiation> negotiation = parse_version_negotiation(packet.bytes);
  if (!negotiation.ok()) return Error::Dropped;
  if (!(local_connection_id_ == negotiation.value().destination_connection_id) ||
      !(peer_connection_id_ == negotiation.value().source_connection_id))
    return Error::Dropped;
  if (negotiation.value().offers(kQuicVersion1)) return Error::Dropped;
  // RFC 9000 §6.2: the server speaks no version we do.
  closed_ = true;
  return Error::ProtocolViolation;
}

Error QuicConnection::answer_unsupported_version(const WalkedPacket& packet) {
  if (role_ != Role::Server) return Error::Dropped;
  ByteBuffer& out = queue_.buffer();
  size_t start = queue_.pending_start();
  if (!queue_.has_room(kMaxDatagramSize)) return Error::Dropped;
  Error error = build_version_negotiation(packet.header.destination_connection_id,
                                          packet.header.source_connection_id, out);
  if (error != Error::None) {
    queue_.abandon();
    return error == Error::OutOfMemory ? error : Error::Dropped;
  }
  size_t size = out.size() - start;
  // The answer goes where the packet came from; before that address has an
  // entry in the path table it is held as the pending path, whose counters
  // the entry takes over if the address turns out to be the peer's.
  Path* path = nullptr;
  if (current_key_ && paths_.find(*current_key_) == nullptr) {
    Result<Path*> pending = paths_.set_pending(*current_key_, current_address_);
    if (!pending.ok()) {
      queue_.abandon();
      return pending.error() == Error::OutOfMemory ? pending.error() : Error::Dropped;
    }
    path = pending.value();
    if (path->bytes_received == 0) path->bytes_received = current_datagram_size_;
  }
  if (!amplification_allows(size)) {
    queue_.abandon();
    return Error::Dropped;
  }
  error = queue_.commit(destination_key());
  if (error != Error::None) return error;
  bytes_sent_ += size;
  if (current_key_) {
    if (Path* entry = paths_.find(*current_key_)) {
      entry->bytes_sent += size;
    } else if (path != nullptr) {
      path->bytes_sent += size;
    }
  }
  return Error::Dropped;  // the rest of the datagram is not ours to read
}

}  // namespace wirl::quic
