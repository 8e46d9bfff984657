// Fuzzes the QUIC transport-parameter decoder and encoder, and the checks of
// a peer's set.
//
// Decode direction: the input is a peer's encoded set. What decodes is
// encoded again (values only a peer may send, such as a max_udp_payload_size
// above 65527, must be refused by the encoder and are then brought into the
// sendable range; preferred_address is never sent) with the connection-ID
// parameters appended, and must decode to the same record. The checks of a
// client's and a server's set are compared with a direct reading of their
// rules.
//
// Encode direction: the same bytes, read as control values, build a local
// record; the encoder must refuse it exactly when a value is outside the
// sendable ranges, and otherwise lay out shortest-form parameters in
// identifier order that decode to the same record.
#include <array>
#include <optional>

#include "common/byte_buffer.h"
#include "common/varint.h"
#include "fuzz_support.h"
#include "quic/transport_parameters.h"

namespace {

using namespace wirl::quic;
using wirl::ByteBuffer;
using wirl::Error;
using wirl::Result;
using wirl::fuzz::same_bytes;

// Compares field by field, so a field left out here would let every round-trip check in these
// tests pass while that value was lost. Comparing optionals also tells an absent parameter from
// one present with value 0.
bool same_parameters(const TransportParameters& a, const TransportParameters& b) {
  return a.max_idle_timeout == b.max_idle_timeout && a.stateless_reset_token == b.stateless_reset_token &&
         a.max_udp_payload_size == b.max_udp_payload_size && a.initial_max_data == b.initial_max_data &&
         a.initial_max_stream_data_bidi_local == b.initial_max_stream_data_bidi_local &&
         a.initial_max_stream_data_bidi_remote == b.initial_max_stream_data_bidi_remote &&
         a.initial_max_stream_data_uni == b.initial_max_stream_data_uni &&
         a.initial_max_streams_bidi == b.initial_max_streams_bidi &&
         a.initial_max_streams_uni == b.initial_max_streams_uni && a.ack_delay_exponent == b.ack_delay_exponent &&
         a.max_ack_delay == b.max_ack_delay && a.disable_active_migration == b.disable_active_migration &&
         a.active_connection_id_limit == b.active_connection_id_limit &&
         a.original_destination_connection_id == b.original_destination_connection_id &&
         a.initial_source_connection_id == b.initial_source_connection_id &&
         a.retry_source_connection_id == b.retry_source_connection_id && a.preferred_address == b.preferred_address;
}

// Whether every value of a local set may be sent.
bool sendable(const TransportParameters& p) {
  // The limits below are written out as numbers instead of taken from the constants the entry
  // point uses, so the encoder is judged against a separate statement of its ranges.
  // preferred_address is not looked at: callers must pass a set where it is false.
  constexpr uint64_t kFlowLimit = wirl::kVarintMax;
  // An absent value passes, since a parameter that is not sent cannot be out of range.
  auto at_most = [](const std::optional<uint64_t>& v, uint64_t limit) { return !v || *v <= limit; };
  if (!at_most(p.max_idle_timeout, uint64_t{1} << 32)) return false;
  // This range has a floor as well as a ceiling: 1199 and 65528 are refused, 1200 and 65527 pass.
  if (p.max_udp_payload_size && (*p.max_udp_payload_size < 1200 || *p.max_udp_payload_size > 65527)) return false;
  if (!at_most(p.initial_max_data, kFlowLimit) || !at_most(p.initial_max_stream_data_bidi_local, kFlowLimit) ||
      !at_most(p.initial_max_stream_data_bidi_remote, kFlowLimit) || !at_most(p.initial_max_stream_data_uni, kFlowLimit))
    return false;
  if (!at_most(p.initial_max_streams_bidi, uint64_t{1} << 60) || !at_most(p.initial_max_streams_uni, uint64_t{1} << 60))
    return false;
  if (!at_most(p.ack_delay_exponent, 20) || !at_most(p.max_ack_delay, 16383)) return false;
  if (p.active_connection_id_limit && (*p.active_connection_id_limit < 2 || *p.active_connection_id_limit > kFlowLimit))
    return false;
  // Connection IDs are not the record encoder's to write; they go through
  // append_connection_id_parameter. A local set holding even one of them must therefore be
  // refused, whatever its other values are.
  if (p.original_destination_connection_id || p.initial_source_connection_id || p.retry_source_connection_id)
    return false;
  return true;
}

// Reads an encoded set and checks its layout: shortest-form varints, and
// identifiers strictly increasing as listed by `ids_in_order` (when set).
void check_layout(std::span<const uint8_t> encoded, bool ids_in_order) {
  // Walks the set as a sequence of identifier, length and value. `at` is the offset of the next
  // unread byte, and the loop ends only when a value finishes exactly at the end of the set.
  size_t at = 0;
  uint64_t previous = 0;
  bool first = true;
  // Reads one varint and moves `at` past it. The length consumed must equal the shortest length
  // for the value, so the value 5 spread over two bytes fails although it decodes.
  auto read = [&](uint64_t& value) {
    Result<wirl::DecodedVarint> v = wirl::decode_varint(encoded.subspan(at));
    FUZZ_CHECK(v.ok(), "encoded set with a truncated varint");
    FUZZ_CHECK(v.value().length == wirl::varint_length(v.value().value), "encoded varint not in shortest form");
    at += v.value().length;
    value = v.value().value;
  };
  while (at < encoded.size()) {
    uint64_t id = 0, length = 0;
    read(id);
    read(length);
    // `at` cannot exceed the size here, so the subtraction does not wrap. Writing it as at +
    // length could overflow for a huge length and let the overrun through.
    FUZZ_CHECK(length <= encoded.size() - at, "encoded parameter runs past the end");
    // The strict comparison also catches a duplicate identifier. `first` is needed because
    // identifier 0 is valid as the opening one, and 0 > 0 would reject it.
    if (ids_in_order) FUZZ_CHECK(first || id > previous, "encoded identifiers not increasing");
    // These identifiers carry a single varint as their value. The others hold raw bytes or
    // nothing, so only their length is checked.
    bool integer_id = id == 0x01 || (id >= 0x03 && id <= 0x0b) || id == 0x0e;
    if (integer_id) {
      // The varint must fill the declared length exactly: a length of 4 around a two-byte varint
      // fails even though the varint itself reads well.
      Result<wirl::DecodedVarint> v = wirl::decode_varint(encoded.subspan(at, static_cast<size_t>(length)));
      FUZZ_CHECK(v.ok() && v.value().length == length && v.value().length == wirl::varint_length(v.value().value),
                 "integer parameter not one shortest varint");
    }
    at += static_cast<size_t>(length);
    previous = id;
    first = false;
  }
}

// Encodes a decoded peer set as a local set plus connection-ID parameters.
void check_peer_round_trip(TransportParameters peer) {
  // `local` becomes the part of the peer's set that the encoder may write, while `peer` stays
  // untouched as the source of the connection IDs appended later and of the refusal test.
  TransportParameters local = peer;
  local.original_destination_connection_id.reset();
  local.initial_source_connection_id.reset();
  local.retry_source_connection_id.reset();
  local.preferred_address = false;
  bool needs_adjustment = false;
  // A peer may announce 70000, for example; it is lowered to the constant here, and the expected
  // record below is built from `local` so that it carries the lowered value too.
  if (local.max_udp_payload_size && *local.max_udp_payload_size > kMaxMaxUdpPayloadSize) {
    local.max_udp_payload_size = kMaxMaxUdpPayloadSize;
    needs_adjustment = true;
  }
  if (needs_adjustment || peer.preferred_address) {
    // A peer's own set (preferred_address kept) is not one we may send.
    TransportParameters unadjusted = peer;
    // The connection IDs are cleared because they alone would cause a refusal. What remains to be
    // refused is the oversized payload value or the preferred address.
    unadjusted.original_destination_connection_id.reset();
    unadjusted.initial_source_connection_id.reset();
    unadjusted.retry_source_connection_id.reset();
    ByteBuffer refused;
    FUZZ_CHECK(encode_transport_parameters(unadjusted, refused) == Error::EncodingError && refused.size() == 0,
               "a value only a peer may send was encoded");
  }
  // Holds because the entry point has already checked the decoder's bounds on the other limited
  // values, and flow-control values read from varints cannot exceed kVarintMax.
  FUZZ_CHECK(sendable(local), "a decoded set adjusted to the send ranges is still not sendable");

  ByteBuffer encoded;
  FUZZ_CHECK(encode_transport_parameters(local, encoded) == Error::None, "a sendable set was refused");
  // Must run before the connection IDs are appended: they land at the end whatever their
  // identifier, so original_destination_connection_id, identifier 0, would break the increasing
  // order.
  check_layout(encoded.view(), true);
  struct {
    TransportParameterId id;
    const std::optional<ConnectionId>* value;
  } ids[] = {{TransportParameterId::OriginalDestinationConnectionId, &peer.original_destination_connection_id},
             {TransportParameterId::InitialSourceConnectionId, &peer.initial_source_connection_id},
             {TransportParameterId::RetrySourceConnectionId, &peer.retry_source_connection_id}};
  for (const auto& [id, value] : ids) {
    if (*value) FUZZ_CHECK(append_connection_id_parameter(id, **value, encoded) == Error::None, "appending a CID");
  }
  // The identifier alone must cause this refusal, and the size comparison shows that nothing was
  // written before the error was returned.
  ConnectionId any;
  size_t before = encoded.size();
  FUZZ_CHECK(append_connection_id_parameter(TransportParameterId::MaxIdleTimeout, any, encoded) == Error::EncodingError &&
                 encoded.size() == before,
             "a non-ID parameter was appended as a connection ID");

  Result<TransportParameters> again = decode_transport_parameters(encoded.view());
  FUZZ_CHECK(again.ok(), "an encoded set does not decode");
  // Starts from `local` and not `peer`, since the lowered payload size and the dropped preferred
  // address are what was really encoded; only the connection IDs come back from the peer's set.
  TransportParameters expected = local;
  expected.original_destination_connection_id = peer.original_destination_connection_id;
  expected.initial_source_connection_id = peer.initial_source_connection_id;
  expected.retry_source_connection_id = peer.retry_source_connection_id;
  FUZZ_CHECK(same_parameters(again.value(), expected), "encode then decode changed the set");

  ByteBuffer twice;
  FUZZ_CHECK(encode_transport_parameters(local, twice) == Error::None, "second encoding refused");
  // `encoded` has since grown by the appended connection IDs, so only its leading part, as long as
  // the second encoding, is compared.
  FUZZ_CHECK(same_bytes(twice.view(), encoded.view().first(twice.size())), "encoding is not deterministic");
}

// An absent ID matches nothing, not even an empty expected value: a missing parameter and a
// zero-length connection ID are different things.
bool equals_id(const std::optional<ConnectionId>& id, std::span<const uint8_t> expected) {
  return id && same_bytes(id->view(), expected);
}

void check_validation(const TransportParameters& p, wirl::fuzz::ControlReader& control) {
  // Asks for 0 to 21 bytes, one more than the 20 a QUIC version 1 connection ID may have. `a` is
  // the expected initial source ID, `b` the original destination ID and `c` the retry source ID.
  std::span<const uint8_t> a = control.take(control.byte() % 22);
  std::span<const uint8_t> b = control.take(control.byte() % 22);
  std::span<const uint8_t> c = control.take(control.byte() % 22);
  bool with_retry = (control.byte() & 1) != 0;
  // Sometimes check against the set's own IDs so that acceptance is reached.
  if (control.byte() & 1) {
    // These views point into `p`, which must outlive the calls below. with_retry is left as drawn,
    // so a set with a retry ID is still refused when the flag says there was no retry.
    if (p.initial_source_connection_id) a = p.initial_source_connection_id->view();
    if (p.original_destination_connection_id) b = p.original_destination_connection_id->view();
    if (p.retry_source_connection_id) c = p.retry_source_connection_id->view();
  }

  // A client may not send the four parameters named first, so their mere presence refuses the set,
  // even when the source ID matches.
  bool client_ok = !p.stateless_reset_token && !p.preferred_address && !p.original_destination_connection_id &&
                   !p.retry_source_connection_id && equals_id(p.initial_source_connection_id, a);
  Error client = validate_client_transport_parameters(p, a);
  FUZZ_CHECK((client == Error::None) == client_ok, "client set check differs from its rules");
  if (!client_ok) FUZZ_CHECK(client == Error::TransportParameterError, "client set refusal code");

  // Kept optional so that "no retry" stays distinct from a retry whose connection ID is empty,
  // which `c` alone could not express.
  std::optional<std::span<const uint8_t>> retry;
  if (with_retry) retry = c;
  // The retry ID must be present exactly when a retry took place, so both a missing and an
  // unexpected one refuse the set. A preferred address is also refused when the server's own ID is
  // empty.
  bool server_ok = equals_id(p.original_destination_connection_id, b) && equals_id(p.initial_source_connection_id, a) &&
                   p.retry_source_connection_id.has_value() == with_retry &&
                   (!with_retry || equals_id(p.retry_source_connection_id, c)) && !(p.preferred_address && a.empty());
  Error server = validate_server_transport_parameters(p, b, a, retry);
  FUZZ_CHECK((server == Error::None) == server_ok, "server set check differs from its rules");
  if (!server_ok) FUZZ_CHECK(server == Error::TransportParameterError, "server set refusal code");
}

// A local set built from control values: each parameter present or not, with
// values spread over every magnitude.
TransportParameters local_set(wirl::fuzz::ControlReader& control) {
  TransportParameters p;
  uint16_t present = control.u16();
  // The shift by 0 to 63 varies the magnitude: a shift of 50 leaves a value below 16384, right at
  // the max_ack_delay limit, while unshifted draws mostly exceed every limit. The mask keeps the
  // shift below the 64-bit width, where it would be undefined.
  auto value = [&]() {
    uint64_t v = control.u64();
    return v >> (control.byte() & 63);
  };
  // The position in this array is the bit in `present`: 0x0803 selects max_idle_timeout,
  // max_udp_payload_size and, by bit 11, the token. Reordering changes what existing inputs mean,
  // and a twelfth entry would collide with the token's bit.
  std::optional<uint64_t>* integers[] = {&p.max_idle_timeout,
                                         &p.max_udp_payload_size,
                                         &p.initial_max_data,
                                         &p.initial_max_stream_data_bidi_local,
                                         &p.initial_max_stream_data_bidi_remote,
                                         &p.initial_max_stream_data_uni,
                                         &p.initial_max_streams_bidi,
                                         &p.initial_max_streams_uni,
                                         &p.ack_delay_exponent,
                                         &p.max_ack_delay,
                                         &p.active_connection_id_limit};
  for (size_t i = 0; i < std::size(integers); ++i)
    if (present & (1u << i)) *integers[i] = value();
  if (present & (1u << 11)) {
    // Zeroed first because only the bytes actually returned are copied; any shortfall leaves zeros
    // at the end of the token.
    std::array<uint8_t, kStatelessResetTokenLength> token{};
    std::span<const uint8_t> bytes = control.take(token.size());
    std::copy(bytes.begin(), bytes.end(), token.begin());
    p.stateless_reset_token = token;
  }
  p.disable_active_migration = (present & (1u << 12)) != 0;
  if (present & (1u << 13)) {
    // The ID is set whether or not the bytes were taken, so bit 13 always yields a set that the
    // encoder must refuse.
    ConnectionId id;
    (void)ConnectionId::from_bytes(control.take(control.byte() % 21), id);
    p.initial_source_connection_id = id;
  }
  return p;
}

void check_local_set(const TransportParameters& p) {
  ByteBuffer encoded;
  // A byte already in the buffer: a refused encoding must leave it alone.
  FUZZ_CHECK(encoded.append_byte(0x55), "allocation");
  Error error = encode_transport_parameters(p, encoded);
  if (!sendable(p)) {
    FUZZ_CHECK(error == Error::EncodingError, "an unsendable set was encoded");
    FUZZ_CHECK(encoded.size() == 1, "a refused encoding appended bytes");
    return;
  }
  FUZZ_CHECK(error == Error::None, "a sendable set was refused");
  // Skips the marker byte, which is not part of the encoded set.
  std::span<const uint8_t> set = encoded.view().subspan(1);
  check_layout(set, true);
  Result<TransportParameters> decoded = decode_transport_parameters(set);
  FUZZ_CHECK(decoded.ok(), "an encoded local set does not decode");
  FUZZ_CHECK(same_parameters(decoded.value(), p), "an encoded local set decodes to another record");
}

// Checks the ready-made encoding of each role against its record. The two sizes are exact, so a
// change to the defaults that alters the encoded length must be made here as well. Identifier
// order is not required of these bytes.
void check_role_defaults() {
  for (Role role : {Role::Server, Role::Client}) {
    ByteBuffer encoded;
    FUZZ_CHECK(append_role_default_transport_parameters(role, encoded) == Error::None, "role defaults");
    FUZZ_CHECK(encoded.size() == (role == Role::Server ? 24u : 30u), "role default size");
    check_layout(encoded.view(), false);
    Result<TransportParameters> decoded = decode_transport_parameters(encoded.view());
    FUZZ_CHECK(decoded.ok() && same_parameters(decoded.value(), role_default_transport_parameters(role)),
               "role defaults do not decode to themselves");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs the role checks once per process, on the first input, since they
  // do not depend on the input.
  static bool defaults_checked = (check_role_defaults(), true);
  (void)defaults_checked;

  Result<TransportParameters> decoded = decode_transport_parameters({data, size});
  // Reads from the start of the same bytes that were just decoded, so one input supplies both the
  // set and the IDs it is checked against.
  wirl::fuzz::ControlReader control(data, size);
  if (decoded.ok()) {
    const TransportParameters& p = decoded.value();
    // These bounds come before the round trip, which relies on them when it expects the adjusted
    // set to be sendable.
    FUZZ_CHECK(!p.max_idle_timeout || *p.max_idle_timeout <= kMaxIdleTimeoutLimit, "idle timeout not clamped");
    FUZZ_CHECK(!p.max_ack_delay || *p.max_ack_delay <= kMaxMaxAckDelay, "max_ack_delay of 2^14 or more accepted");
    FUZZ_CHECK(!p.max_udp_payload_size || *p.max_udp_payload_size >= kMinMaxUdpPayloadSize, "small UDP payload");
    FUZZ_CHECK(!p.ack_delay_exponent || *p.ack_delay_exponent <= kMaxAckDelayExponent, "ack delay exponent");
    FUZZ_CHECK(!p.active_connection_id_limit || *p.active_connection_id_limit >= 2, "connection ID limit below 2");
    FUZZ_CHECK(!p.initial_max_streams_bidi || *p.initial_max_streams_bidi <= kMaxStreamsLimit, "bidi stream limit");
    FUZZ_CHECK(!p.initial_max_streams_uni || *p.initial_max_streams_uni <= kMaxStreamsLimit, "uni stream limit");
    check_peer_round_trip(p);
    check_validation(p, control);
  } else {
    FUZZ_CHECK(decoded.error() == Error::TransportParameterError, "decode error other than TransportParameterError");
  }

  // A fresh reader, because check_validation may have advanced the first one. The local set thus
  // depends only on the input bytes, and this direction runs even when decoding failed.
  wirl::fuzz::ControlReader local_control(data, size);
  check_local_set(local_set(local_control));
  return 0;
}
