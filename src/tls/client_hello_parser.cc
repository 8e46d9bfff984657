// Reading and checking a client's ClientHello on the server, in place.
#include <algorithm>

#include "tls/client_hello.h"
#include "tls/handshake_framing.h"

namespace wirl::tls {
namespace {

constexpr Error kRefused = Error::ProtocolViolation;

// A vector with a `width`-byte prefix that fills `data` exactly.
bool whole_vector(std::span<const uint8_t> data, size_t width, std::span<const uint8_t>& out) {
  ByteReader reader(data);
  return read_vector(reader, width, out) && reader.empty();
}

// A non-empty list of 2-byte code points filling `data` exactly.
bool code_point_list(std::span<const uint8_t> data, size_t width, std::span<const uint8_t>& out) {
  return whole_vector(data, width, out) && !out.empty() && out.size() % 2 == 0;
}

Error read_server_name(std::span<const uint8_t> data) {
  // RFC 6066 §3. The name is checked for shape only: it selects nothing here.
  std::span<const uint8_t> list;
  if (!whole_vector(data, 2, list)) return kRefused;
  ByteReader reader(list);
  bool host_name_seen = false;
  while (!reader.empty()) {
    uint8_t name_type = 0;
    std::span<const uint8_t> name;
    if (!reader.read_u8(name_type) || !read_vector(reader, 2, name)) return kRefused;
    if (name_type == kHostNameType) {
      if (name.empty() || host_name_seen) return kRefused;
      host_name_seen = true;
    }
  }
  return Error::None;
}

Error read_alpn(std::span<const uint8_t> data, ParsedClientHello& out) {
  // RFC 7301 §3.1: a non-empty list of non-empty names.
  std::span<const uint8_t> list;
  if (!whole_vector(data, 2, list) || list.empty()) return kRefused;
  ByteReader reader(list);
  while (!reader.empty()) {
    std::span<const uint8_t> name;
    if (!read_vector(reader, 1, name) || name.empty()) return kRefused;
  }
  out.alpn_names = list;
  return Error::None;
}

Error read_key_share(std::span<const uint8_t> data, ParsedClientHello& out) {
  // RFC 8446 §4.2.8: shares of unknown groups are skipped; of the known
  // ones, at most one each, of the right size. The server picks among them,
  // or asks for a group from supported_groups when none is there.
  std::span<const uint8_t> shares;
  if (!whole_vector(data, 2, shares)) return kRefused;
  ByteReader reader(shares);
  while (!reader.empty()) {
    uint16_t group = 0;
    std::span<const uint8_t> key;
    if (!read_u16(reader, group) || !read_vector(reader, 2, key)) return kRefused;
    ++out.key_share_count;
    for (size_t i = 0; i < kKeyExchangeGroups.size(); ++i) {
      if (group != kKeyExchangeGroups[i]) continue;
      if (out.shares[i].group != 0 || key.size() != key_share_size(group)) {
        out.failure = TlsAlert::IllegalParameter;
        return kRefused;
      }
      out.shares[i] = {group, key};
    }
  }
  return Error::None;
}

// RFC 8446 §4.2.11. Only one identity with one binder is accepted; the
// binders list then is exactly kSingleBindersListSize bytes and, the
// extension being the last of the last block, ends the message.
Error read_pre_shared_key(std::span<const uint8_t> data, ParsedClientHello& out) {
  ByteReader reader(data);
  std::span<const uint8_t> identities;
  if (!read_vector(reader, 2, identities)) return kRefused;
  const size_t binders_size = reader.remaining();
  std::span<const uint8_t> binders;
  if (!read_vector(reader, 2, binders) || !reader.empty()) return kRefused;

  size_t identity_count = 0;
  ByteReader identity_reader(identities);
  while (!identity_reader.empty()) {
    std::span<const uint8_t> identity;
    uint32_t age = 0;
    if (!read_vector(identity_reader, 2, identity) || identity.empty() || !identity_reader.read_u32(age))
      return kRefused;
    if (identity_count == 0) {
      out.psk_identity = identity;
      out.obfuscated_ticket_age = age;
    }
    ++identity_count;
  }
  size_t binder_count = 0;
  ByteReader binder_reader(binders);
  while (!binder_reader.empty()) {
    std::span<const uint8_t> binder;
    if (!read_vector(binder_reader, 1, binder) || binder.size() != kBinderSize) return kRefused;
    if (binder_count == 0) out.binder = binder;
    ++binder_count;
  }
  if (identity_count == 0 || identity_count != binder_count || binders_size != kSingleBindersListSize)
    return kRefused;
  out.psk_offered = true;
  return Error::None;
}

}  // namespace

bool same_client_hello_apart_from_retry(const ParsedClientHello& first, const ParsedClientHello& second) {
  if (!std::ranges::equal(first.fixed_fields, second.fixed_fields)) return false;
  // Both blocks parsed whole once already, so the walk cannot fail here.
  auto may_change = [](uint16_t type) {
    switch (static_cast<ExtensionType>(type)) {
      case ExtensionType::KeyShare:
      case ExtensionType::EarlyData:
      case ExtensionType::Cookie:
      case ExtensionType::PreSharedKey:
        return true;
      default:
        return false;
    }
  };
  ByteReader a(first.extensions), b(second.extensions);
  auto next_kept = [&](ByteReader& reader, uint16_t& type, std::span<const uint8_t>& data) {
    while (!reader.empty()) {
      if (!read_u16(reader, type) || !read_vector(reader, 2, data)) return false;
      if (!may_change(type)) return true;
    }
    return false;
  };
  while (true) {
    uint16_t type_a = 0, type_b = 0;
    std::span<const uint8_t> data_a, data_b;
    bool more_a = next_kept(a, type_a, data_a);
    bool more_b = next_kept(b, type_b, data_b);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (type_a != type_b || !std::ranges::equal(data_a, data_b)) return false;
  }
}

bool alpn_list_contains(std::span<const uint8_t> names, std::span<const uint8_t> name) {
  ByteReader reader(names);
  std::span<const uint8_t> candidate;
  while (read_vector(reader, 1, candidate)) {
    if (candidate.size() == name.size() && std::equal(candidate.begin(), candidate.end(), name.begin())) return true;
  }
  return false;
}

Error parse_client_hello(std::span<const uint8_t> body, ParsedClientHello& out) {
  out = ParsedClientHello{};
  ByteReader reader(body);
  uint16_t version = 0;
  std::span<const uint8_t> session_id, cipher_suites, compression, extensions;
  if (!read_u16(reader, version) || version != kLegacyVersion) return kRefused;
  if (!reader.read_bytes(kRandomSize, out.random)) return kRefused;
  // QUIC forbids the middlebox compatibility mode (RFC 9001 §8.4).
  if (!read_vector(reader, 1, session_id) || !session_id.empty()) return kRefused;
  if (!read_vector(reader, 2, cipher_suites) || cipher_suites.empty() || cipher_suites.size() % 2 != 0)
    return kRefused;
  if (!read_vector(reader, 1, compression) || compression.size() != 1 || compression[0] != 0) return kRefused;
  out.fixed_fields = body.first(body.size() - reader.remaining());
  if (!read_vector(reader, 2, extensions) || !reader.empty()) return kRefused;
  out.extensions = extensions;

  std::span<const uint8_t> supported_groups, signature_algorithms, versions, psk_modes, pre_shared_key;
  bool have_groups = false, have_signatures = false, have_versions = false, have_psk_modes = false;
  bool have_key_share = false, have_transport_parameters = false, have_pre_shared_key = false;
  ExtensionTypeSet seen;
  ExtensionReader extension_reader(extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = extension_reader.next(extension);
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    // RFC 8446 §4.2.11: pre_shared_key must be the last extension.
    if (have_pre_shared_key) return kRefused;
    Error error = Error::None;
    switch (static_cast<ExtensionType>(extension.type)) {
      case ExtensionType::ServerName:
        error = read_server_name(extension.data);
        break;
      case ExtensionType::SupportedGroups:
        if (!code_point_list(extension.data, 2, supported_groups)) error = kRefused;
        have_groups = true;
        break;
      case ExtensionType::SignatureAlgorithms:
        if (!code_point_list(extension.data, 2, signature_algorithms)) error = kRefused;
        have_signatures = true;
        break;
      case ExtensionType::ApplicationLayerProtocolNegotiation:
        error = read_alpn(extension.data, out);
        break;
      case ExtensionType::PreSharedKey:
        pre_shared_key = extension.data;
        have_pre_shared_key = true;
        break;
      case ExtensionType::EarlyData:
        if (!extension.data.empty()) error = kRefused;
        out.early_data = true;
        break;
      case ExtensionType::SupportedVersions:
        if (!code_point_list(extension.data, 1, versions)) error = kRefused;
        have_versions = true;
        break;
      case ExtensionType::PskKeyExchangeModes:
        if (!whole_vector(extension.data, 1, psk_modes) || psk_modes.empty()) error = kRefused;
        have_psk_modes = true;
        break;
      case ExtensionType::KeyShare:
        error = read_key_share(extension.data, out);
        have_key_share = true;
        break;
      case ExtensionType::QuicTransportParameters:
        out.transport_parameters = extension.data;
        have_transport_parameters = true;
        break;
      case ExtensionType::Cookie:
        out.cookie = true;
        break;
      default:
        break;  // unknown or unused: ignored (RFC 8446 §4.2)
    }
    if (error != Error::None) return error;
  }

  if (!have_versions || !contains_u16(versions, kTls13Version)) return kRefused;
  if (!have_key_share || !have_signatures || !have_groups || !have_transport_parameters) return kRefused;
  if (!contains_u16(cipher_suites, kCipherSuiteAes128GcmSha256)) return kRefused;
  // RFC 8446 §4.2.8: a share only for a group the client also names.
  for (const ParsedClientHello::Share& share : out.shares) {
    if (share.group != 0 && !contains_u16(supported_groups, share.group)) {
      out.failure = TlsAlert::IllegalParameter;
      return kRefused;
    }
  }
  out.supported_groups = supported_groups;
  // Which scheme signs CertificateVerify depends on the server's key; the
  // server chooses from this list (RFC 8446 §4.2.3).
  out.signature_algorithms = signature_algorithms;

  const bool dhe_mode = have_psk_modes && std::find(psk_modes.begin(), psk_modes.end(), kPskDheKeMode) != psk_modes.end();
  if (have_pre_shared_key) {
    // RFC 8446 §4.2.9: a PSK needs a key exchange mode, and the only one
    // accepted is psk_dhe_ke.
    if (!dhe_mode) return kRefused;
    return read_pre_shared_key(pre_shared_key, out);
  }
  // RFC 8446 §4.2.10: early data is only possible with a PSK.
  if (out.early_data) return kRefused;
  if (have_psk_modes && !dhe_mode) return kRefused;
  return Error::None;
}

}  // namespace wirl::tls
