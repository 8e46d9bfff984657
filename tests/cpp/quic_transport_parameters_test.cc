// Transport parameters: role defaults, the encoder and its ranges, the
// decoder with hostile sets, and the connection-ID checks of both roles.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quic/transport_parameters.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using test::to_hex;

// Turns a failure into a word that no hex string can equal. An empty string is therefore still a
// success: the set had nothing to write.
std::string encoded(const TransportParameters& parameters) {
  ByteBuffer out;
  Error error = encode_transport_parameters(parameters, out);
  return error == Error::None ? to_hex(out.view()) : "error";
}

TEST(TransportParameterDefaults, AreTheFixedByteStrings) {
  // The server lists its stream limits before its stream windows.
  const std::tuple<Role, Bytes, size_t> cases[] = {
      {Role::Server, from_hex("04 04 80100000  08 01 08  09 01 08  06 04 80040000  07 04 80040000"), 24},
      {Role::Client, from_hex("04 04 80010000  05 04 80040000  06 04 80040000  07 04 80040000  08 01 10  09 01 10"),
       30},
  };
  // The sizes are a second check that does not rest on the hex literals. A four-byte value takes 6
  // bytes with its identifier and length, a one-byte value 3: the server has three and two of
  // these, 24 bytes, and the client four and two, 30.
  for (const auto& [role, expected, size] : cases) {
    ByteBuffer out;
    ASSERT_EQ(append_role_default_transport_parameters(role, out), Error::None);
    EXPECT_EQ(to_hex(out.view()), to_hex(expected));
    EXPECT_EQ(out.size(), size);
  }
}

TEST(TransportParameterDefaults, EncodeInIdentifierOrderWhenTakenAsASet) {
  // An application set that changes nothing: the same values, identifier order.
  const std::pair<Role, Bytes> cases[] = {
      {Role::Server, from_hex("04 04 80100000  06 04 80040000  07 04 80040000  08 01 08  09 01 08")},
      {Role::Client, from_hex("04 04 80010000  05 04 80040000  06 04 80040000  07 04 80040000  08 01 10  09 01 10")},
  };
  // This goes through the general encoder, not the fixed strings of the previous test. Identifier
  // 05 is missing from the server's result because an unset parameter is not written.
  for (const auto& [role, expected] : cases)
    EXPECT_EQ(encoded(role_default_transport_parameters(role)), to_hex(expected));
}

TEST(TransportParameterEncoding, WritesEveryParameterInIdentifierOrder) {
  TransportParameters parameters;
  parameters.max_idle_timeout = 30000;
  // The token has to exist before the loop below indexes into it; dereferencing an empty optional
  // is undefined.
  parameters.stateless_reset_token.emplace();
  for (size_t i = 0; i < kStatelessResetTokenLength; ++i) (*parameters.stateless_reset_token)[i] = uint8_t(i);
  parameters.max_udp_payload_size = 1200;
  parameters.initial_max_data = 1;
  parameters.initial_max_stream_data_bidi_local = 2;
  parameters.initial_max_stream_data_bidi_remote = 3;
  parameters.initial_max_stream_data_uni = 4;
  parameters.initial_max_streams_bidi = uint64_t{1} << 60;
  // Zero is a value, not an absence: it is written as 09 01 00, whereas an unset limit would
  // produce no bytes.
  parameters.initial_max_streams_uni = 0;
  parameters.ack_delay_exponent = 20;
  parameters.max_ack_delay = 16383;
  parameters.disable_active_migration = true;
  parameters.active_connection_id_limit = 8;

  // Each value takes the shortest varint that holds it. 1200 is 0x4b0 and fits two bytes as 44b0;
  // 30000 is above the two-byte maximum of 16383 and needs four, 80007530; 2^60 takes eight, with
  // the length bits turning the leading 1 into d. The migration flag has length 0, since its
  // presence is its value.
  const Bytes expected = from_hex(
      "01 04 80007530"
      "02 10 000102030405060708090a0b0c0d0e0f"
      "03 02 44b0"
      "04 01 01  05 01 02  06 01 03  07 01 04"
      "08 08 d000000000000000  09 01 00"
      "0a 01 14  0b 02 7fff  0c 00  0e 01 08");
  EXPECT_EQ(encoded(parameters), to_hex(expected));

  Result<TransportParameters> decoded = decode_transport_parameters(expected);
  ASSERT_TRUE(decoded.ok());
  const TransportParameters& d = decoded.value();
  EXPECT_EQ(d.max_idle_timeout, 30000u);
  EXPECT_EQ(d.stateless_reset_token, parameters.stateless_reset_token);
  EXPECT_EQ(d.max_udp_payload_size, 1200u);
  EXPECT_EQ(d.initial_max_data, 1u);
  EXPECT_EQ(d.initial_max_stream_data_bidi_local, 2u);
  EXPECT_EQ(d.initial_max_stream_data_bidi_remote, 3u);
  EXPECT_EQ(d.initial_max_stream_data_uni, 4u);
  EXPECT_EQ(d.initial_max_streams_bidi, uint64_t{1} << 60);
  EXPECT_EQ(d.initial_max_streams_uni, 0u);
  EXPECT_EQ(d.ack_delay_exponent, 20u);
  EXPECT_EQ(d.max_ack_delay, 16383u);
  EXPECT_TRUE(d.disable_active_migration);
  EXPECT_EQ(d.active_connection_id_limit, 8u);
  EXPECT_FALSE(d.original_destination_connection_id || d.initial_source_connection_id ||
               d.retry_source_connection_id);

  // Any cut inside the last parameter leaves an invalid set.
  for (size_t size = expected.size() - 2; size < expected.size(); ++size) {
    // The last parameter is 0e 01 08, so the two cuts leave 0e alone and then 0e 01. Cutting all
    // three bytes would end on a parameter boundary and give a valid, shorter set, which is why
    // the loop starts at size - 2.
    Bytes cut(expected.begin(), expected.begin() + size);
    EXPECT_EQ(decode_transport_parameters(cut).error(), Error::TransportParameterError) << size;
  }
}

using Setter = std::function<void(TransportParameters&)>;

TEST(TransportParameterEncoding, RefusesValuesOutsideTheSendingRanges) {
  // A varint carries 62 bits, so 2^62 is the first value that has no encoding at all, and 2^62 - 1
  // encodes as eight ff bytes.
  const uint64_t two_62 = uint64_t{1} << 62;
  // Most limits appear as a pair, the last accepted value and the first refused one, so a shifted
  // comparison fails one of the two. A false migration flag is valid and writes nothing. The
  // encoder refuses connection IDs even when they are well formed; they are appended by
  // append_connection_id_parameter instead.
  const std::tuple<const char*, Setter, std::string> cases[] = {
      {"max_udp_payload_size 1200", [](auto& p) { p.max_udp_payload_size = 1200; }, "030244b0"},
      {"max_udp_payload_size 1199", [](auto& p) { p.max_udp_payload_size = 1199; }, "error"},
      {"max_udp_payload_size 65527", [](auto& p) { p.max_udp_payload_size = 65527; }, "03048000fff7"},
      {"max_udp_payload_size 65528", [](auto& p) { p.max_udp_payload_size = 65528; }, "error"},
      {"max_idle_timeout 2^32", [](auto& p) { p.max_idle_timeout = uint64_t{1} << 32; }, "0108c000000100000000"},
      {"max_idle_timeout 2^32 + 1", [](auto& p) { p.max_idle_timeout = (uint64_t{1} << 32) + 1; }, "error"},
      {"initial_max_data 2^62 - 1", [=](auto& p) { p.initial_max_data = two_62 - 1; }, "0408ffffffffffffffff"},
      {"initial_max_data 2^62", [=](auto& p) { p.initial_max_data = two_62; }, "error"},
      {"initial_max_stream_data_uni 2^62", [=](auto& p) { p.initial_max_stream_data_uni = two_62; }, "error"},
      {"initial_max_streams_uni 2^60 + 1",
       [](auto& p) { p.initial_max_streams_uni = (uint64_t{1} << 60) + 1; }, "error"},
      {"ack_delay_exponent 0", [](auto& p) { p.ack_delay_exponent = 0; }, "0a0100"},
      {"ack_delay_exponent 21", [](auto& p) { p.ack_delay_exponent = 21; }, "error"},
      {"max_ack_delay 16384", [](auto& p) { p.max_ack_delay = 16384; }, "error"},
      {"active_connection_id_limit 2", [](auto& p) { p.active_connection_id_limit = 2; }, "0e0102"},
      {"active_connection_id_limit 1", [](auto& p) { p.active_connection_id_limit = 1; }, "error"},
      {"disable_active_migration false", [](auto& p) { p.disable_active_migration = false; }, ""},
      {"a connection-ID parameter", [](auto& p) { p.initial_source_connection_id.emplace(); }, "error"},
      {"preferred_address", [](auto& p) { p.preferred_address = true; }, "error"},
  };
  for (const auto& [name, set, expected] : cases) {
    // A fresh set for each row keeps one row's refused value from deciding the next.
    TransportParameters parameters;
    set(parameters);
    EXPECT_EQ(encoded(parameters), expected) << name;
  }

  // A refused set leaves the buffer as it was.
  ByteBuffer out;
  ASSERT_TRUE(out.append_byte(0x77));
  TransportParameters refused;
  // This value is valid and its identifier 04 comes before the refused 0a. An encoder that wrote
  // parameters as it checked them would leave 04 01 05 after the 77, so the test needs both
  // fields.
  refused.initial_max_data = 5;
  refused.ack_delay_exponent = 21;
  EXPECT_EQ(encode_transport_parameters(refused, out), Error::EncodingError);
  EXPECT_EQ(to_hex(out.view()), "77");
}

TEST(TransportParameterEncoding, AppendsConnectionIdParameters) {
  const Bytes id_bytes = from_hex("0102030405060708");
  ConnectionId id;
  ASSERT_TRUE(ConnectionId::from_bytes(id_bytes, id));
  ByteBuffer out;
  // Parameters land in the order of the calls, not of their identifiers: 0f is written before 00
  // here. The first takes 2 + 8 bytes and the empty ID 2, which gives the 12 bytes checked below.
  ASSERT_EQ(append_connection_id_parameter(TransportParameterId::InitialSourceConnectionId, id, out), Error::None);
  ASSERT_EQ(append_connection_id_parameter(TransportParameterId::OriginalDestinationConnectionId, ConnectionId(), out),
            Error::None);
  EXPECT_EQ(to_hex(out.view()), "0f080102030405060708" "0000");
  // The ID itself is fine; it is refused because MaxAckDelay does not hold a connection ID. The
  // size check that follows shows that not even the identifier was written.
  EXPECT_EQ(append_connection_id_parameter(TransportParameterId::MaxAckDelay, id, out), Error::EncodingError);
  EXPECT_EQ(out.size(), 12u);

  Result<TransportParameters> decoded = decode_transport_parameters(out.view());
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded.value().initial_source_connection_id == id);
  // A zero-length ID is present but empty, which must stay distinct from a missing one. The
  // assertion also guards the dereference on the next line.
  ASSERT_TRUE(decoded.value().original_destination_connection_id.has_value());
  EXPECT_TRUE(decoded.value().original_destination_connection_id->empty());
}

// `count` distinct unknown parameters, each empty (identifiers 0x40 upwards).
Bytes unknown_parameters(size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    uint64_t id = 0x40 + i;  // two-byte varints, none of them known
    // The 0x40 prefix marks a two-byte varint, leaving 14 bits for the identifier: i = 0 gives 40
    // 40 00. Identifiers stay distinct and correctly encoded up to 0x3fff, so count may not exceed
    // 16320.
    out.push_back(static_cast<uint8_t>(0x40 | (id >> 8)));
    out.push_back(static_cast<uint8_t>(id));
    out.push_back(0x00);
  }
  return out;
}

TEST(TransportParameterDecoding, RefusesInvalidSets) {
  // Integer parameters must fill their declared length exactly: in 04 01 40 the value's first byte
  // announces two bytes but only one is declared, and 04 02 01 01 leaves one over. A preferred
  // address has 24 address bytes, an ID length byte, the ID and a 16-byte token. With an empty ID
  // that makes 41, or 0x29; the 0x2b row adds one stray byte to the 42 that a one-byte ID needs.
  const std::pair<const char*, Bytes> cases[] = {
      {"identifier cut", from_hex("40")},
      {"length missing", from_hex("04")},
      {"value past the end", from_hex("04 02 01")},
      {"integer shorter than its length", from_hex("04 02 01 01")},
      {"integer longer than its length", from_hex("04 01 40")},
      {"empty integer", from_hex("04 00")},
      {"repeated initial_max_data", from_hex("04 01 01 04 01 02")},
      {"repeated unknown identifier", from_hex("21 00 21 00")},
      {"65 distinct identifiers", unknown_parameters(65)},
      {"original_destination_connection_id of 21 bytes", concat({from_hex("00 15"), Bytes(21, 1)})},
      {"initial_source_connection_id of 21 bytes", concat({from_hex("0f 15"), Bytes(21, 1)})},
      {"retry_source_connection_id of 21 bytes", concat({from_hex("10 15"), Bytes(21, 1)})},
      {"stateless_reset_token of 15 bytes", concat({from_hex("02 0f"), Bytes(15, 1)})},
      {"stateless_reset_token of 17 bytes", concat({from_hex("02 11"), Bytes(17, 1)})},
      {"max_udp_payload_size 1199", from_hex("03 02 44af")},
      {"initial_max_streams_bidi 2^60 + 1", from_hex("08 08 d000000000000001")},
      {"initial_max_streams_uni 2^60 + 1", from_hex("09 08 d000000000000001")},
      {"ack_delay_exponent 21", from_hex("0a 01 15")},
      {"disable_active_migration with a value", from_hex("0c 01 00")},
      {"active_connection_id_limit 1", from_hex("0e 01 01")},
      // RFC 9000 §18.2: 2^14 and above are invalid, not clamped.
      {"max_ack_delay 2^14", from_hex("0b 04 80004000")},
      {"max_ack_delay 20000", from_hex("0b 04 80004e20")},
      {"preferred_address cut short", from_hex("0d 05 0102030405")},
      {"preferred_address with an empty connection ID",
       concat({from_hex("0d 29"), Bytes(24, 0), from_hex("00"), Bytes(16, 0xa0)})},
      {"preferred_address longer than its connection ID",
       concat({from_hex("0d 2b"), Bytes(24, 0), from_hex("01 77 ff"), Bytes(16, 0xa0)})},
  };
  for (const auto& [name, set] : cases) {
    // The decoder gets a separate copy that ends where the set ends, so a read past the last byte
    // has no spare table data to land in.
    Bytes exact(set);
    EXPECT_EQ(decode_transport_parameters(exact).error(), Error::TransportParameterError) << name;
  }
}

TEST(TransportParameterDecoding, AcceptsAndNormalisesValidSets) {
  using Check = std::function<void(const TransportParameters&)>;
  // Receiving is looser than sending. An idle timeout above 2^32 is lowered to it, a payload size
  // of 65535 is kept although the encoder stops at 65527, and integers may use a longer varint
  // than needed, such as 4001 for 1. The 64 unknown identifiers are the accepted side of the limit
  // that 65 exceeds in the test above.
  const std::tuple<const char*, Bytes, Check> cases[] = {
      {"empty set: every parameter absent", {},
       [](const TransportParameters& p) {
         EXPECT_FALSE(p.max_udp_payload_size || p.max_idle_timeout || p.initial_max_data || p.ack_delay_exponent);
         // The decoder reports absence and does not fill in the default, so it is the reader of
         // the field who has to apply it, as done here.
         EXPECT_EQ(p.max_udp_payload_size.value_or(kDefaultMaxUdpPayloadSize), 65527u);
       }},
      {"max_ack_delay 16383", from_hex("0b 02 7fff"),
       [](const TransportParameters& p) { EXPECT_EQ(p.max_ack_delay, 16383u); }},
      {"max_idle_timeout 2^40 is taken as 2^32", from_hex("01 08 c000010000000000"),
       [](const TransportParameters& p) { EXPECT_EQ(p.max_idle_timeout, uint64_t{1} << 32); }},
      {"initial_max_streams_bidi 2^60", from_hex("08 08 d000000000000000"),
       [](const TransportParameters& p) { EXPECT_EQ(p.initial_max_streams_bidi, uint64_t{1} << 60); }},
      {"non-minimal integer", from_hex("04 02 4001"),
       [](const TransportParameters& p) { EXPECT_EQ(p.initial_max_data, 1u); }},
      {"max_udp_payload_size above the sending limit", from_hex("03 04 8000ffff"),
       [](const TransportParameters& p) { EXPECT_EQ(p.max_udp_payload_size, 65535u); }},
      {"unknown identifiers are skipped", from_hex("21 03 aabbcc 0e 01 02"),
       [](const TransportParameters& p) {
         // Seeing this limit shows that the unknown parameter was skipped by its declared length,
         // three bytes, and that decoding went on at 0e.
         EXPECT_EQ(p.active_connection_id_limit, 2u);
         EXPECT_FALSE(p.preferred_address);
       }},
      {"preferred_address is checked and noted", concat({from_hex("0d 2a"), Bytes(24, 0), from_hex("01 77"),
                                                         Bytes(16, 0xa0)}),
       [](const TransportParameters& p) { EXPECT_TRUE(p.preferred_address); }},
      {"64 distinct identifiers", unknown_parameters(64), [](const TransportParameters&) {}},
      {"empty disable_active_migration", from_hex("0c 00"),
       [](const TransportParameters& p) { EXPECT_TRUE(p.disable_active_migration); }},
  };
  for (const auto& [name, set, check] : cases) {
    // The check functions do not know which row they run for; the trace adds the name to their
    // failures.
    SCOPED_TRACE(name);
    Bytes exact(set);
    Result<TransportParameters> decoded = decode_transport_parameters(exact);
    ASSERT_TRUE(decoded.ok());
    check(decoded.value());
  }
}

// The four IDs differ in length as well as content (4, 8, 2 and 3 bytes), so a check that compared
// against the wrong one could not pass by chance. The literal length bytes in the tests below,
// such as 0f 04, have to follow any change here.
const Bytes kClientId = from_hex("c1c2c3c4");
const Bytes kOriginalId = from_hex("0001020304050607");
const Bytes kServerId = from_hex("5a5b");
const Bytes kRetryId = from_hex("7a7b7c");
// A well-formed preferred_address parameter with a one-byte connection ID.
const Bytes kPreferredAddress = concat({from_hex("0d 2a"), Bytes(24, 0), from_hex("01 77"), Bytes(16, 0xa0)});

// Decodes `set` and runs the client-set check a server makes.
Error check_client_set(const Bytes& set) {
  Result<TransportParameters> decoded = decode_transport_parameters(set);
  // A decoding failure has the same error code as a failed role check. Rows meant to test the role
  // check therefore need sets that decode.
  if (!decoded.ok()) return decoded.error();
  return validate_client_transport_parameters(decoded.value(), kClientId);
}

TEST(TransportParameterValidation, ServerChecksTheClientSet) {
  const Bytes iscid = concat({from_hex("0f 04"), kClientId});
  // Each forbidden parameter is added to a set with a matching source ID, which the first row
  // shows to be accepted. The added parameter is then the only reason for the refusal.
  const std::tuple<const char*, Bytes, Error> cases[] = {
      {"initial_source_connection_id matches", iscid, Error::None},
      {"initial_source_connection_id missing", from_hex("04 01 01"), Error::TransportParameterError},
      {"initial_source_connection_id differs", from_hex("0f 04 c1c2c3c5"), Error::TransportParameterError},
      {"stateless_reset_token from a client", concat({iscid, from_hex("02 10"), Bytes(16, 0)}),
       Error::TransportParameterError},
      {"original_destination_connection_id from a client", concat({iscid, from_hex("00 08"), kOriginalId}),
       Error::TransportParameterError},
      {"retry_source_connection_id from a client", concat({iscid, from_hex("10 03"), kRetryId}),
       Error::TransportParameterError},
      {"preferred_address from a client", concat({iscid, kPreferredAddress}), Error::TransportParameterError},
  };
  for (const auto& [name, set, error] : cases) EXPECT_EQ(check_client_set(set), error) << name;
}

TEST(TransportParameterValidation, ClientChecksTheServerSet) {
  const Bytes odcid = concat({from_hex("00 08"), kOriginalId});
  const Bytes iscid = concat({from_hex("0f 02"), kServerId});
  const Bytes rscid = concat({from_hex("10 03"), kRetryId});
  // This only views kRetryId, which lives as long as the program, so the table can hold the span
  // without owning the bytes.
  const std::span<const uint8_t> retry(kRetryId);
  // The optional column is the Retry ID the client saw, with nullopt for no Retry. The set must
  // agree with it both ways: the parameter is required after a Retry and refused without one. A
  // preferred address, refused from a client above, is accepted from a server.
  const std::tuple<const char*, Bytes, std::optional<std::span<const uint8_t>>, Error> cases[] = {
      {"no Retry", concat({odcid, iscid}), std::nullopt, Error::None},
      {"after a Retry", concat({odcid, iscid, rscid}), retry, Error::None},
      {"original_destination_connection_id missing", iscid, std::nullopt, Error::TransportParameterError},
      {"original_destination_connection_id differs", concat({from_hex("00 08 0001020304050608"), iscid}),
       std::nullopt, Error::TransportParameterError},
      {"initial_source_connection_id missing", odcid, std::nullopt, Error::TransportParameterError},
      {"initial_source_connection_id differs", concat({odcid, from_hex("0f 02 5a5c")}), std::nullopt,
       Error::TransportParameterError},
      {"retry_source_connection_id without a Retry", concat({odcid, iscid, rscid}), std::nullopt,
       Error::TransportParameterError},
      {"Retry but no retry_source_connection_id", concat({odcid, iscid}), retry, Error::TransportParameterError},
      {"retry_source_connection_id differs", concat({odcid, iscid, from_hex("10 03 7a7b7d")}), retry,
       Error::TransportParameterError},
      {"preferred_address", concat({odcid, iscid, kPreferredAddress}), std::nullopt, Error::None},
  };
  for (const auto& [name, set, retry_id, error] : cases) {
    Result<TransportParameters> decoded = decode_transport_parameters(set);
    // All these sets must decode, so every error expected below comes from the validation and not
    // from a malformed row.
    ASSERT_TRUE(decoded.ok()) << name;
    EXPECT_EQ(validate_server_transport_parameters(decoded.value(), kOriginalId, kServerId, retry_id), error) << name;
  }
  // RFC 9000 §18.2: a server that chose a zero-length connection ID offers
  // no preferred address.
  const Bytes empty_iscid = from_hex("0f 00");
  // Both rows carry an empty source ID that matches the empty one passed to the check. The row
  // without an address is accepted, so the ID alone is no fault and the refusal in the other row
  // comes from the address. The tuples need identical element types to share one initializer list.
  for (const auto& [name, set, error] : {std::tuple{"without", concat({odcid, empty_iscid}), Error::None},
                                         std::tuple{"with", concat({odcid, empty_iscid, kPreferredAddress}),
                                                    Error::TransportParameterError}}) {
    Result<TransportParameters> decoded = decode_transport_parameters(set);
    ASSERT_TRUE(decoded.ok()) << name;
    EXPECT_EQ(validate_server_transport_parameters(decoded.value(), kOriginalId, {}, std::nullopt), error) << name;
  }
}

}  // namespace
}  // namespace wirl::quic
