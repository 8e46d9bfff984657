// Sending: building and protecting packets straight into the outgoing
// datagram queue, the bookkeeping every sent packet gets, acknowledgements,
// CRYPTO data, and the send scheduler.
//
// A short-header (1-RTT) packet is built in place: header, then the frames
// appended right after it in the queue buffer, then sealed and
// header-protected where it lies. A long-header packet's Length field
// depends on its payload, so its frames are gathered first and copied in
// behind the header; only handshake and 0-RTT packets take that path.
//
// Every datagram holds one packet but one: a server's Initial packet that
// ends its Initial CRYPTO data (the ServerHello) is followed in the same
// datagram by a Handshake packet, which pads the datagram to the 1200 bytes
// an ack-eliciting Initial needs (RFC 9000 §14.1) with the server's flight
// rather than with PADDING that would spend its anti-amplification budget.
#include <algorithm>
#include <cstring>

#include "quic/connection.h"
#include "quic/frame_writer.h"
#include "quic/packet_header.h"
#include "quic/packet_size.h"

namespace wirl::quic {

namespace {

// The room a Handshake packet needs for joining an Initial packet's
// datagram to be worth it: its header at its largest, the AEAD tag, and
// some CRYPTO data. With less, the Initial packet is padded on its own.
constexpr size_t kMinimumJoiningPacket = 128;

}  // namespace

tls::PacketProtection* QuicConnection::send_keys(PacketNumberSpace which, bool& zero_rtt) {
  zero_rtt = false;
  switch (which) {
    case PacketNumberSpace::Initial:
      return keys_.initial_send.installed() ? &keys_.initial_send : nullptr;
    case PacketNumberSpace::Handshake:
      return keys_.handshake_send.installed() ? &keys_.handshake_send : nullptr;
    case PacketNumberSpace::Application:
      if (keys_.one_rtt.installed()) return &keys_.one_rtt.send();
      if (role_ == Role::Client && keys_.zero_rtt.installed()) {
        zero_rtt = true;
        return &keys_.zero_rtt;
      }
      return nullptr;
  }
  return nullptr;
}

bool QuicConnection::amplification_allows(size_t size) const {
  // RFC 9000 §8.1: before the client's address is validated, a server sends
  // at most three times what it received. With addresses the limit is kept
  // per path (RFC 9000 §9.3): a validated handshake does not open a path
  // the client has only just appeared on.
  if (role_ == Role::Client) return true;
  if (std::optional<AddressKey> key = destination_key()) {
    if (const Path* path = paths_.find_any(*key)) return path->allows(size);
  }
  if (address_validated_) return true;
  return 3 * bytes_received_ >= bytes_sent_ + size;
}

Error QuicConnection::begin(PacketNumberSpace which, ByteBuffer*& payload, size_t& budget) {
  if (fatal_error_ != Error::None) return fatal_error_;
  if (closed_) return Error::ProtocolViolation;
  bool zero_rtt = false;
  if (send_keys(which, zero_rtt) == nullptr) return Error::ProtocolViolation;
  if (!building_.exempt_from_queue_limit && !queue_.has_room(kMaxDatagramSize)) return Error::AmplificationLimited;
  // A 1-RTT packet other than the close (which has its packet kept for it)
  // first checks its key's budget, which may update the keys or close.
  if (which == PacketNumberSpace::Application && !zero_rtt && !building_.exempt_from_queue_limit) {
    if (Error error = keep_send_key_within_limit(); error != Error::None) return error;
  }

  Space& s = space(which);
  building_.space = which;
  building_.zero_rtt = zero_rtt;
  building_.long_header = which != PacketNumberSpace::Application || zero_rtt;
  building_.packet_number = s.next_packet_number;
  building_.packet_number_length = packet_number_length(s.next_packet_number, s.largest_acked);
  building_.coalesce = false;
  // After the packets already in the pending datagram (an open one).
  building_.start = queue_.buffer().size();
  uint64_t peer_max = peer_parameters_.max_udp_payload_size.value_or(kDefaultMaxUdpPayloadSize);
  if (building_.long_header) {
    size_t token_length = which == PacketNumberSpace::Initial ? token_.size() : 0;
    const size_t overhead =
        long_header_overhead(peer_connection_id_.size(), local_connection_id_.size(), token_length);
    building_.budget = frame_payload_budget(peer_max, overhead);
    if (datagram_open_) {
      // Joining an open datagram: what is left of its 1200 bytes.
      const size_t used = building_.start - queue_.pending_start();
      const size_t room = used < kMinimumInitialDatagramSize ? kMinimumInitialDatagramSize - used : 0;
      const size_t fits = room > overhead + kAeadTagLength ? room - overhead - kAeadTagLength : 0;
      building_.budget = std::min(building_.budget, fits);
    }
    long_payload_.clear();
    payload = &long_payload_;
  } else {
    building_.budget = frame_payload_budget(peer_max, short_header_overhead(peer_connection_id_.size()));
    ShortHeaderFields fields;
    fields.destination_connection_id = peer_connection_id_.view();
    fields.key_phase = keys_.one_rtt.send_key_phase();
    fields.packet_number = building_.packet_number;
    fields.packet_number_length = building_.packet_number_length;
    Result<size_t> header = append_short_header(queue_.buffer(), fields);
    if (!header.ok()) {
      queue_.abandon();
      return header.error();
    }
    building_.payload_start = queue_.buffer().size();
    payload = &queue_.buffer();
  }
  budget = building_.budget;
  return Error::None;
}

void QuicConnection::abandon() {
  queue_.abandon();
  long_payload_.clear();
}

Error QuicConnection::finish(const SentFrame& frame, bool ack_eliciting, size_t min_payload) {
  bool zero_rtt = false;
  tls::PacketProtection* keys = send_keys(building_.space, zero_rtt);
  ByteBuffer& out = queue_.buffer();
  size_t packet_number_offset = 0;
  size_t header_length = 0;

  if (building_.long_header) {
    if (pad_frame_payload(long_payload_, min_payload) != Error::None) {
      abandon();
      return Error::OutOfMemory;
    }
    LongHeaderFields fields;
    fields.type = building_.zero_rtt ? LongPacketType::ZeroRtt
                  : building_.space == PacketNumberSpace::Initial ? LongPacketType::Initial
                                                                  : LongPacketType::Handshake;
    fields.destination_connection_id = peer_connection_id_.view();
    fields.source_connection_id = local_connection_id_.view();
    if (building_.space == PacketNumberSpace::Initial) fields.token = token_.view();
    fields.packet_number = building_.packet_number;
    fields.packet_number_length = building_.packet_number_length;
    fields.payload_length = long_payload_.size();
    // RFC 9000 §14.1: every datagram a client sends with an Initial packet
    // fills 1200 bytes. Servers discard shorter ones, so an unpadded
    // acknowledgement or close would simply be lost; the padding of the
    // first flight is also what gives the server its anti-amplification
    // budget. A server pads its ack-eliciting Initial packets (CRYPTO,
    // probes), which proves the path carries datagrams of that size; the
    // padding counts against its anti-amplification limit like any byte,
    // and a packet the limit cannot take whole waits rather than going
    // unpadded. Every packet is a datagram of its own, so padding the
    // packet pads the datagram.
    // A coalesced Initial packet leaves the padding to the Handshake packet
    // that joins it, given room for one.
    if (building_.coalesce && long_header_length(fields) + fields.payload_length + kAeadTagLength +
                                      kMinimumJoiningPacket > kMinimumInitialDatagramSize)
      building_.coalesce = false;
    size_t padding = 0;
    if (building_.space == PacketNumberSpace::Initial && (role_ == Role::Client || ack_eliciting) &&
        !building_.coalesce) {
      padding = initial_padding_length(fields);
    } else if (datagram_open_) {
      const size_t used = building_.start - queue_.pending_start();
      if (used < kMinimumInitialDatagramSize)
        padding = long_packet_padding_length(fields, kMinimumInitialDatagramSize - used);
    }
    if (padding > 0) {
      if (append_padding(long_payload_, padding) != Error::None) {
        abandon();
        return Error::OutOfMemory;
      }
      fields.payload_length = long_payload_.size();
    }
    Result<size_t> offset = append_long_header(out, fields);
    if (!offset.ok()) {
      abandon();
      return offset.error();
    }
    packet_number_offset = offset.value();
    header_length = out.size() - building_.start;
    if (!out.append(long_payload_.view())) {
      abandon();
      return Error::OutOfMemory;
    }
    long_payload_.clear();
  } else {
    size_t payload_length = out.size() - building_.payload_start;
    if (expand_datagram_) {
      // RFC 9000 §8.2.1, §8.2.2: a datagram probing a path fills 1200 bytes
      // (which proves the path carries them) unless the anti-amplification
      // limit of the path leaves too little room for that.
      const size_t header = building_.payload_start - building_.start;
      if (amplification_allows(kMinimumInitialDatagramSize))
        min_payload = std::max(min_payload, kMinimumInitialDatagramSize - header - tls::kGcmTagSize);
    }
    if (payload_length < min_payload && append_padding(out, min_payload - payload_length) != Error::None) {
      abandon();
      return Error::OutOfMemory;
    }
    header_length = building_.payload_start - building_.start;
    packet_number_offset = header_length - building_.packet_number_length;
  }

  size_t size = out.size() - building_.start + tls::kGcmTagSize;
  uint64_t peer_max = peer_parameters_.max_udp_payload_size.value_or(kDefaultMaxUdpPayloadSize);
  if (size > peer_max) {
    abandon();
    return Error::TooLarge;
  }
  // A coalesced Initial answers for its whole datagram: the packet that
  // joins it fills it to 1200 bytes.
  if (!amplification_allows(building_.coalesce ? std::max<size_t>(size, kMinimumInitialDatagramSize) : size)) {
    abandon();
    return Error::AmplificationLimited;
  }
  if (out.extend(tls::kGcmTagSize) == nullptr) {
    abandon();
    return Error::OutOfMemory;
  }
  std::span<uint8_t> packet(out.data() + building_.start, size);
  Error error = keys->seal(building_.packet_number, packet, header_length);
  if (error == Error::None) error = keys->protect_header(packet, packet_number_offset);
  if (error != Error::None) {
    abandon();
    return error;
  }
  if (!building_.long_header) {
    // Counted once sealed, whatever happens to the packet next (RFC 9001
    // §6.6 limits what a key encrypts).
    ++packets_sealed_with_key_;
    if (!key_phase_first_packet_) key_phase_first_packet_ = building_.packet_number;
  }
  const std::optional<AddressKey> destination = destination_key();
  if (building_.coalesce) {
    datagram_open_ = true;
  } else {
    datagram_open_ = false;
    error = queue_.commit(destination);
    if (error != Error::None) return error;
  }

  Space& s = space(building_.space);
  bytes_sent_ += size;
  if (destination) {
    if (Path* path = paths_.find(*destination)) {
      path->bytes_sent += size;
    } else if (Path* pending = paths_.pending(); pending != nullptr && pending->key == *destination) {
      pending->bytes_sent += size;
    }
  }
  SentPacket record;
  record.packet_number = building_.packet_number;
  record.time_sent = now_;
  record.size = static_cast<uint32_t>(size);
  record.ack_eliciting = ack_eliciting;
  record.in_flight = ack_eliciting;
  record.frame = frame;
  record.ecn_marked = ecn_marking();
  record.untimed = !clock_known_;
  ++s.next_packet_number;
  error = s.sent.add(record);
  if (error != Error::None) return error;
  if (ack_eliciting) {
    // A packet the window did not cover used one datagram of the allowance
    // beyond it, however small: the allowance counts packets, and a
    // remainder of a few bytes must not send a sliver of another.
    if (bytes_in_flight_ + size > congestion_.window())
      beyond_window_allowance_ -= std::min(beyond_window_allowance_, kMaxDatagramSize);
    bytes_in_flight_ += size;
    ++s.ack_eliciting_in_flight;
    restart_idle_timer(now_);
    s.last_ack_eliciting_sent = now_;
  }
  return Error::None;
}

Error QuicConnection::begin_packet(ByteBuffer*& payload, size_t& budget) {
  // RFC 9002 §7: nothing the stream scheduler sends, lost data sent again
  // included, goes past the congestion window; probes and the packet that
  // starts a recovery period do, through the allowance in the room.
  if (congestion_room() == 0) return Error::AmplificationLimited;
  return begin(PacketNumberSpace::Application, payload, budget);
}

Error QuicConnection::finish_packet(const SentFrame& frame, bool ack_eliciting, size_t min_payload) {
  return finish(frame, ack_eliciting, min_payload);
}

Error QuicConnection::send_single_frame(PacketNumberSpace which, const SentFrame& record, bool ack_eliciting,
                                        std::span<const uint8_t> frame, size_t min_payload) {
  ByteBuffer* payload = nullptr;
  size_t budget = 0;
  Error error = begin(which, payload, budget);
  if (error != Error::None) return error;
  if (!payload->append(frame)) {
    abandon();
    return Error::OutOfMemory;
  }
  return finish(record, ack_eliciting, min_payload);
}

Error QuicConnection::send_frames(std::span<const uint8_t> frames, uint8_t reserved_bits) {
  ByteBuffer* payload = nullptr;
  size_t budget = 0;
  Error error = begin(PacketNumberSpace::Application, payload, budget);
  if (error != Error::None) return error;
  // A short header is written in place by begin(); the bits are covered by
  // the AEAD like the rest of it.
  if (!building_.long_header) queue_.buffer().data()[building_.start] |= reserved_bits & kShortHeaderReservedBits;
  if (frames.size() > budget) {
    abandon();
    return Error::TooLarge;
  }
  if (!payload->append(frames)) {
    abandon();
    return Error::OutOfMemory;
  }
  return finish(SentFrame{}, true, kMinimumFramePayloadLength);
}

Error QuicConnection::send_ack(PacketNumberSpace which) {
  Space& s = space(which);
  frame_scratch_.clear();
  Error error = s.received.append_ack_frame(frame_scratch_, s.ecn_received_any ? &s.ecn_received : nullptr);
  if (error != Error::None) return error;
  // The ACK's own padding keeps the header-protection sample inside the
  // packet whatever the packet-number length.
  error = send_single_frame(which, SentFrame{}, false, frame_scratch_.view(), kMinimumFramePayloadLength);
  if (error == Error::None) s.received.ack_needed = false;
  return error;
}

bool QuicConnection::handshake_crypto_pending() const {
  const Space& s = space(PacketNumberSpace::Handshake);
  const ByteBuffer& data = crypto_out_[static_cast<size_t>(PacketNumberSpace::Handshake)];
  return !s.discarded && keys_.handshake_send.installed() &&
         (!s.crypto_retransmit.empty() || s.crypto_sent < data.size());
}

Error QuicConnection::send_crypto(PacketNumberSpace which) {
  Space& s = space(which);
  const ByteBuffer& data = crypto_out_[static_cast<size_t>(which)];
  bool zero_rtt = false;
  if (s.discarded || send_keys(which, zero_rtt) == nullptr) return Error::None;
  for (;;) {
    uint64_t offset = 0;
    uint64_t available = 0;
    bool retransmission = !s.crypto_retransmit.empty();
    if (retransmission) {
      offset = s.crypto_retransmit[0].offset;
      available = s.crypto_retransmit[0].length;
    } else if (s.crypto_sent < data.size()) {
      offset = s.crypto_sent;
      available = data.size() - s.crypto_sent;
    } else {
      return Error::None;
    }
    ByteBuffer* payload = nullptr;
    size_t budget = 0;
    Error error = begin(which, payload, budget);
    if (error != Error::None) return error;
    size_t length = crypto_frame_capacity(budget, offset, static_cast<size_t>(available));
    if (length == 0) {
      abandon();
      return Error::TooLarge;
    }
    error = append_crypto_frame(*payload, offset, {data.data() + offset, length});
    if (error != Error::None) {
      abandon();
      return error;
    }
    SentFrame record{SentFrameKind::Crypto, false, static_cast<uint64_t>(which), offset, length};
    // A server's packet that ends its Initial data shares its datagram with
    // the Handshake data that follows.
    const bool last = retransmission ? s.crypto_retransmit.size() == 1 && length == available &&
                                           s.crypto_sent == data.size()
                                     : length == available && s.crypto_retransmit.empty();
    building_.coalesce =
        role_ == Role::Server && which == PacketNumberSpace::Initial && last && handshake_crypto_pending();
    error = finish(record, true, 0);
    if (error != Error::None) return error;
    if (retransmission) {
      ByteRange& range = s.crypto_retransmit[0];
      range.offset += length;
      range.length -= length;
      if (range.length == 0) s.crypto_retransmit.erase(0);
    } else {
      s.crypto_sent += length;
    }
    if (datagram_open_) {
      // The Handshake data goes now, its first packet in this datagram. A
      // datagram it could not fill is not sent: an Initial in it would go
      // unpadded (the packet counts as lost, and goes again).
      error = send_crypto(PacketNumberSpace::Handshake);
      if (datagram_open_) {
        queue_.abandon();
        datagram_open_ = false;
      }
      if (error != Error::None) return error;
    }
  }
}

Error QuicConnection::send_handshake_done() {
  // RFC 9001 §4.1.2: the server confirms the handshake with HANDSHAKE_DONE,
  // padded so the packet can be header-protected.
  frame_scratch_.clear();
  Error error = append_handshake_done_frame(frame_scratch_);
  if (error != Error::None) return error;
  return send_single_frame(PacketNumberSpace::Application, SentFrame{SentFrameKind::HandshakeDone}, true,
                           frame_scratch_.view(), kMinimumFramePayloadLength);
}

Error QuicConnection::send_path_response(std::span<const uint8_t> data) {
  frame_scratch_.clear();
  Error error = append_path_response_frame(frame_scratch_, data.first<kPathDataLength>());
  if (error != Error::None) return error;
  expand_datagram_ = true;
  error = send_single_frame(PacketNumberSpace::Application, SentFrame{SentFrameKind::PathResponse}, true,
                            frame_scratch_.view(), 0);
  expand_datagram_ = false;
  if (error == Error::None) ++responses_in_flight_;
  return error;
}

Error QuicConnection::flush() {
  if (fatal_error_ != Error::None) return fatal_error_;
  if (closed_) return Error::None;
  Space& application = space(PacketNumberSpace::Application);
  Error error = Error::None;
  if (keys_.one_rtt.installed() && application.received.ack_needed) error = send_ack(PacketNumberSpace::Application);
  if (error == Error::None && handshake_done_pending_ && keys_.one_rtt.installed()) {
    error = send_handshake_done();
    if (error == Error::None) handshake_done_pending_ = false;
  }
  // Application-level CRYPTO data (a server's session tickets) that was
  // lost or waited for room in the queue. Never in 0-RTT packets, which
  // may not carry CRYPTO frames (RFC 9000 §12.4).
  if (error == Error::None && keys_.one_rtt.installed()) error = send_crypto(PacketNumberSpace::Application);
  if (error == Error::None) {
    bool zero_rtt = false;
    if (send_keys(PacketNumberSpace::Application, zero_rtt) == nullptr) return Error::None;
    error = streams_.flush(*this);
  }
  if (error == Error::None) error = send_connection_id_frames();
  if (error == Error::None) error = send_path_challenges();
  if (error == Error::None) error = send_tokens();
  if (error == Error::AmplificationLimited) return Error::None;
  if (error == Error::OutOfMemory) store_fatal(error);
  return error;
}

}  // namespace wirl::quic
