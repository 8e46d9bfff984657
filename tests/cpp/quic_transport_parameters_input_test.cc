// The QuicTransportParameters dictionary as the binding hands it over: the
// role defaults it starts from, the order of its checks and their messages,
// and the encoding of what it accepts.
#include <gtest/gtest.h>

#include <string>

#include "quic/transport_parameters_input.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

namespace messages = transport_parameter_messages;

// The three flags read, in order, as given, an integer, and within unsigned 64 bits: below,
// clearing the last two gives kNotAnInteger and clearing only the last gives kNotUnsigned64. With
// all three set, only the range check is left to refuse the value.
TransportParameterInteger integer(uint64_t value) { return {true, true, true, value}; }

TransportParametersInput dict() {
  TransportParametersInput input;
  input.is_dict = true;
  return input;
}

// Each stored key must raise entry_count too, because the reader learns of unknown keys through
// that count. Call this once per key: a second call for the same key replaces the value but counts
// again, which leaves the same state as an unknown key.
void set(TransportParametersInput& input, TransportParameterKey key, TransportParameterInteger value) {
  input.integers[static_cast<size_t>(key)] = value;
  ++input.entry_count;
}

TEST(TransportParametersInput, EmptyDictionaryEncodesTheRoleDefaults) {
  struct Case {
    Role role;
    const char* hex;
  };
  // Both strings are in identifier order. In the client's, 80010000 is a four-byte varint: the top
  // two bits give the length and the rest is 0x10000, or 65536. The server's has no identifier 05,
  // as that role sets no default for it.
  const Case cases[] = {
      {Role::Client, "04048001000005048004000006048004000007048004000008011009011" "0"},
      {Role::Server, "040480100000060480040000070480040000080108090108"},
  };
  for (const Case& c : cases) {
    TransportParameters out;
    ByteBuffer encoded;
    ASSERT_TRUE(read_transport_parameters(c.role, dict(), out, encoded).ok());
    EXPECT_EQ(test::to_hex(encoded.view()), c.hex);
  }
  // Without a dictionary the defaults have their fixed encoding.
  TransportParameters out;
  ByteBuffer encoded;
  ASSERT_EQ(default_transport_parameters(Role::Server, out, encoded), Error::None);
  // Here 08 and 09 come before 06 and 07, while the empty dictionary above gives the same server
  // values sorted by identifier. The two paths must not be expected to produce equal bytes.
  EXPECT_EQ(test::to_hex(encoded.view()), "040480100000080108090108060480040000070480040000");
  EXPECT_EQ(out.initial_max_data, std::optional<uint64_t>(1048576));
}

TEST(TransportParametersInput, ChecksAndMessages) {
  struct Case {
    const char* name;
    Role role;
    TransportParametersInput input;
    TransportParametersErrorKind kind;
    const char* message;
  };
  std::vector<Case> cases;
  // The input is taken by value, so each case keeps its own copy and `input` can be reset or
  // extended for the next one.
  auto add = [&](const char* name, Role role, TransportParametersInput input, TransportParametersErrorKind kind,
                 const char* message) { cases.push_back({name, role, input, kind, message}); };
  using Kind = TransportParametersErrorKind;

  TransportParametersInput not_dict;
  add("not a dict", Role::Client, not_dict, Kind::TypeError, messages::kNotADictionary);

  TransportParametersInput input = dict();
  set(input, TransportParameterKey::AckDelayExponent, {true, false, false, 1});  // True
  add("bool", Role::Client, input, Kind::ValueError, messages::kNotAnInteger);

  input = dict();
  set(input, TransportParameterKey::AckDelayExponent, {true, true, false, 0});  // -1
  add("negative", Role::Client, input, Kind::ValueError, messages::kNotUnsigned64);

  input = dict();
  set(input, TransportParameterKey::MaxUdpPayloadSize, integer(1199));
  add("payload size 1199", Role::Client, input, Kind::ValueError, messages::kOutOfRange);

  input = dict();
  set(input, TransportParameterKey::MaxUdpPayloadSize, integer(1200));
  add("payload size 1200", Role::Client, input, Kind::None, nullptr);

  input = dict();
  // One input serves two cases. It breaks both token rules on a client, and the role message is
  // the one reported; on a server only the empty length is left to refuse.
  input.stateless_reset_token = {true, true, {}};
  ++input.entry_count;
  add("token on a client", Role::Client, input, Kind::ValueError, messages::kTokenOnClient);
  add("token of 0 bytes", Role::Server, input, Kind::ValueError, messages::kTokenLength);

  input = dict();
  input.disable_active_migration = {true, false, false};
  ++input.entry_count;
  add("migration not a bool", Role::Server, input, Kind::ValueError, messages::kMigrationNotBool);

  input = dict();
  set(input, TransportParameterKey::MaxIdleTimeout, integer(30000));
  ++input.entry_count;  // and one key nobody knows
  add("unknown key", Role::Server, input, Kind::ValueError, messages::kUnknownField);

  // Checks run in order: an integer type problem is reported before an
  // unknown key.
  set(input, TransportParameterKey::InitialMaxData, {true, false, false, 0});
  // The input still holds the previous case's idle timeout and uncounted key, so it has three
  // entries for two known keys as well as the wrong type.
  add("first failure wins", Role::Server, input, Kind::ValueError, messages::kNotAnInteger);

  input = dict();
  set(input, TransportParameterKey::InitialMaxStreamsBidi, integer((uint64_t{1} << 60) + 1));
  add("stream limit above 2^60", Role::Server, input, Kind::ValueError, messages::kOutOfRange);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters out;
    ByteBuffer encoded;
    TransportParametersStatus status = read_transport_parameters(c.role, c.input, out, encoded);
    EXPECT_EQ(status.kind, c.kind);
    // The accepted case has no message, so it checks the kind alone. A refused input must also
    // leave the buffer empty, with no partly written set in it.
    if (c.message != nullptr) {
      EXPECT_STREQ(status.message, c.message);
      EXPECT_TRUE(encoded.empty());
    }
  }
}

// Data limit 5000 is 0x1388, which fits a two-byte varint as 53 88, so its parameter is 04 02
// 5388. It follows the payload size although it was set first, and the 16 hex digits compared
// cover exactly these two parameters.
TEST(TransportParametersInput, GivenKeysReplaceOnlyTheirDefaults) {
  TransportParametersInput input = dict();
  set(input, TransportParameterKey::InitialMaxData, integer(5000));
  set(input, TransportParameterKey::MaxUdpPayloadSize, integer(1200));
  TransportParameters out;
  ByteBuffer encoded;
  ASSERT_TRUE(read_transport_parameters(Role::Client, input, out, encoded).ok());
  EXPECT_EQ(out.initial_max_data, std::optional<uint64_t>(5000));
  EXPECT_EQ(out.initial_max_streams_bidi, std::optional<uint64_t>(16));  // the client default stays
  // max_udp_payload_size 1200 is 03 02 44 b0; identifiers in increasing order.
  EXPECT_EQ(test::to_hex(encoded.view()).substr(0, 16), "030244b004025388");
  Result<TransportParameters> decoded = decode_transport_parameters(encoded.view());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().initial_max_data, std::optional<uint64_t>(5000));
}

}  // namespace
}  // namespace wirl::quic
