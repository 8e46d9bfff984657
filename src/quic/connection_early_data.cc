// Resumption on the QUIC connection: a server's session tickets leave on the
// application-level CRYPTO stream, and a client whose 0-RTT the server
// refused sends everything again in 1-RTT packets.
#include <string_view>

#include "quic/connection.h"

namespace wirl::quic {

Result<tls::Secret> QuicConnection::send_session_ticket(const tls::NewSessionTicketFields& fields) {
  if (fatal_error_ != Error::None) return fatal_error_;
  if (role_ != Role::Server || closed_ || !handshake_confirmed_) return Error::LocalProtocol;
  Result<tls::Secret> psk = server_.issue_session_ticket(fields, handshake_io());
  if (!psk.ok()) return psk.error();
  Error error = send_crypto(PacketNumberSpace::Application);
  // A full datagram queue only delays the message: it is queued on the
  // CRYPTO stream, which the next flush sends.
  if (error == Error::AmplificationLimited) error = Error::None;
  if (error == Error::OutOfMemory) store_fatal(error);
  if (error != Error::None) return error;
  return psk;
}

Error QuicConnection::on_early_data_refused(const TransportParameters& fresh) {
  // RFC 9002 §6.4: the recovery state of the 0-RTT packets goes; they can
  // never be acknowledged. Every application-space packet sent so far was a
  // 0-RTT packet (the 1-RTT keys arrive with the call that brought us
  // here), so all of them leave the flight and what they carried is queued
  // to go again in 1-RTT packets. Packet numbers continue: 0-RTT and 1-RTT
  // share the space.
  Space& application = space(PacketNumberSpace::Application);
  application.sent.remove_if([&](SentPacket& packet) {
    leave_flight(PacketNumberSpace::Application, packet);
    requeue(packet.frame);
    return true;
  });
  application.loss_time.reset();
  application.last_ack_eliciting_sent.reset();
  probe_count_ = 0;

  // RFC 9001 §4.6.2: nothing the client assumed for 0-RTT holds any more;
  // only the server's new parameters do, lower limits included. What went
  // out under the remembered ones must fit them to be sent again; if it does
  // not, the connection ends here rather than break the new limits.
  peer_parameters_ = fresh;
  peer_parameters_applied_ = true;
  if (!streams_.reset_peer_parameters(fresh)) {
    constexpr std::string_view kReason = "early data exceeds the server's new limits";
    Error error = close(false, 0x01, {reinterpret_cast<const uint8_t*>(kReason.data()), kReason.size()});
    return error == Error::OutOfMemory ? error : Error::FlowControlError;
  }
  return Error::None;
}

}  // namespace wirl::quic
