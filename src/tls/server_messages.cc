// Writing and reading the server's first flight. The writers and the readers
// sit together so that the layout each side assumes is in one place.
#include "tls/server_messages.h"

#include <algorithm>


namespace wirl::tls {
namespace {

constexpr Error kRefused = Error::ProtocolViolation;

// The ServerHello random of a HelloRetryRequest: SHA-256 of
// "HelloRetryRequest" (RFC 8446 §4.1.3).
constexpr uint8_t kHelloRetryRequestRandom[kRandomSize] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The fixed fields and supported_versions, shared by both forms of the
// message; the caller closes `extensions` and `message`.
void open_server_hello(HandshakeWriter& w, std::span<const uint8_t> random, HandshakeWriter::LengthField& message,
                       HandshakeWriter::LengthField& extensions) {
  message = w.open_message(HandshakeType::ServerHello);
  w.u16(kLegacyVersion);
  w.bytes(random);
  w.u8(0);  // legacy_session_id_echo: the client's was empty
  w.u16(kCipherSuiteAes128GcmSha256);
  w.u8(0);
  extensions = w.open(2);
  auto extension = w.open_extension(ExtensionType::SupportedVersions);
  w.u16(kTls13Version);
  w.close(extension);
}

}  // namespace

void write_hello_retry_request(HandshakeWriter& w, uint16_t selected_group) {
  HandshakeWriter::LengthField message, extensions;
  open_server_hello(w, kHelloRetryRequestRandom, message, extensions);
  auto extension = w.open_extension(ExtensionType::KeyShare);
  w.u16(selected_group);
  w.close(extension);
  w.close(extensions);
  w.close(message);
}

void write_server_hello(HandshakeWriter& w, const ServerHelloFields& fields) {
  HandshakeWriter::LengthField message, extensions;
  open_server_hello(w, fields.random, message, extensions);
  {
    auto extension = w.open_extension(ExtensionType::KeyShare);
    w.u16(fields.key_share_group);
    auto key = w.open(2);
    w.bytes(fields.key_share);
    w.close(key);
    w.close(extension);
  }
  if (fields.selected_identity) {
    auto extension = w.open_extension(ExtensionType::PreSharedKey);
    w.u16(*fields.selected_identity);
    w.close(extension);
  }
  w.close(extensions);
  w.close(message);
}

void write_encrypted_extensions(HandshakeWriter& w, const EncryptedExtensionsFields& fields) {
  auto message = w.open_message(HandshakeType::EncryptedExtensions);
  auto extensions = w.open(2);
  {
    auto extension = w.open_extension(ExtensionType::QuicTransportParameters);
    w.bytes(fields.transport_parameters);
    for (const ConnectionIdParameter& parameter : fields.connection_ids) {
      if (w.error() != Error::None) break;
      w.fail(quic::append_connection_id_parameter(parameter.id, *parameter.value, w.buffer()));
    }
    w.close(extension);
  }
  if (!fields.alpn.empty()) {
    auto extension = w.open_extension(ExtensionType::ApplicationLayerProtocolNegotiation);
    auto list = w.open(2);
    auto name = w.open(1);
    w.bytes(fields.alpn);
    w.close(name);
    w.close(list);
    w.close(extension);
  }
  if (fields.early_data) {
    auto extension = w.open_extension(ExtensionType::EarlyData);
    w.close(extension);
  }
  w.close(extensions);
  w.close(message);
}

void write_certificate(HandshakeWriter& w, const CertificateChain& chain) {
  auto message = w.open_message(HandshakeType::Certificate);
  w.u8(0);  // certificate_request_context: empty for the server's own
  auto list = w.open(3);
  for (size_t i = 0; i < chain.size(); ++i) {
    auto data = w.open(3);
    w.bytes(chain.entry(i));
    w.close(data);
    w.u16(0);  // no per-certificate extensions
  }
  w.close(list);
  w.close(message);
}

void write_certificate_verify(HandshakeWriter& w, SignatureScheme scheme, std::span<const uint8_t> signature_bytes) {
  auto message = w.open_message(HandshakeType::CertificateVerify);
  w.u16(static_cast<uint16_t>(scheme));
  auto signature = w.open(2);
  w.bytes(signature_bytes);
  w.close(signature);
  w.close(message);
}

void write_finished(HandshakeWriter& w, const Digest& verify_data) {
  auto message = w.open_message(HandshakeType::Finished);
  w.bytes(verify_data);
  w.close(message);
}

namespace {

// The extensions the client's ClientHello carries: a server may echo only
// these (RFC 8446 §4.2), and only in the messages that define them.
bool client_offers(uint16_t type) {
  switch (static_cast<ExtensionType>(type)) {
    case ExtensionType::ServerName:
    case ExtensionType::SupportedGroups:
    case ExtensionType::SignatureAlgorithms:
    case ExtensionType::ApplicationLayerProtocolNegotiation:
    case ExtensionType::PreSharedKey:
    case ExtensionType::EarlyData:
    case ExtensionType::SupportedVersions:
    case ExtensionType::PskKeyExchangeModes:
    case ExtensionType::KeyShare:
    case ExtensionType::QuicTransportParameters:
      return true;
    default:
      return false;
  }
}

Error refuse_with(TlsAlert& failure, TlsAlert alert) {
  failure = alert;
  return kRefused;
}

}  // namespace

Error parse_server_hello(std::span<const uint8_t> body, ParsedServerHello& out) {
  out = ParsedServerHello{};
  TlsAlert& failure = out.failure;
  ByteReader reader(body);
  uint16_t version = 0, cipher_suite = 0;
  uint8_t compression = 0;
  std::span<const uint8_t> random, session_id_echo, extensions;
  if (!read_u16(reader, version) || !reader.read_bytes(kRandomSize, random) || !read_vector(reader, 1, session_id_echo) ||
      !read_u16(reader, cipher_suite) || !reader.read_u8(compression) || !read_vector(reader, 2, extensions) ||
      !reader.empty())
    return refuse_with(failure, TlsAlert::DecodeError);
  if (version != kLegacyVersion) return refuse_with(failure, TlsAlert::ProtocolVersion);
  out.hello_retry_request = std::ranges::equal(random, kHelloRetryRequestRandom);
  // RFC 8446 §4.1.3: the echo must equal the client's legacy_session_id,
  // which is empty; the suite and compression must be ones it offered.
  if (!session_id_echo.empty() || cipher_suite != kCipherSuiteAes128GcmSha256 || compression != 0)
    return refuse_with(failure, TlsAlert::IllegalParameter);

  bool have_version = false;
  ExtensionTypeSet seen;
  ExtensionReader extension_reader(extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = extension_reader.next(extension);
    if (!next.ok()) return refuse_with(failure, TlsAlert::DecodeError);
    if (!next.value()) break;
    ByteReader data(extension.data);
    switch (static_cast<ExtensionType>(extension.type)) {
      case ExtensionType::PreSharedKey: {
        // RFC 8446 §4.2.11: the server selects a key in its ServerHello;
        // a HelloRetryRequest carries none.
        if (out.hello_retry_request) return refuse_with(failure, TlsAlert::IllegalParameter);
        uint16_t selected = 0;
        if (!read_u16(data, selected) || !data.empty()) return refuse_with(failure, TlsAlert::DecodeError);
        out.selected_identity = selected;
        break;
      }
      case ExtensionType::SupportedVersions: {
        uint16_t selected = 0;
        if (!read_u16(data, selected) || !data.empty()) return refuse_with(failure, TlsAlert::DecodeError);
        if (selected != kTls13Version) return refuse_with(failure, TlsAlert::IllegalParameter);
        have_version = true;
        break;
      }
      case ExtensionType::KeyShare: {
        // RFC 8446 §4.2.8: a HelloRetryRequest names a group, a ServerHello
        // sends a share; either way only a group the client offered.
        uint16_t group = 0;
        std::span<const uint8_t> key;
        if (!read_u16(data, group)) return refuse_with(failure, TlsAlert::DecodeError);
        if (!out.hello_retry_request && (!read_vector(data, 2, key)))
          return refuse_with(failure, TlsAlert::DecodeError);
        if (!data.empty()) return refuse_with(failure, TlsAlert::DecodeError);
        if (!is_key_exchange_group(group) || (!out.hello_retry_request && key.size() != key_share_size(group)))
          return refuse_with(failure, TlsAlert::IllegalParameter);
        out.key_share_group = group;
        out.key_share = key;
        break;
      }
      case ExtensionType::Cookie: {
        // RFC 8446 §4.2.2: only a HelloRetryRequest carries one (the client
        // never sends one first, so in a ServerHello it is unrequested).
        if (!out.hello_retry_request) return refuse_with(failure, TlsAlert::UnsupportedExtension);
        if (!read_vector(data, 2, out.cookie) || !data.empty() || out.cookie.empty())
          return refuse_with(failure, TlsAlert::DecodeError);
        break;
      }
      default:
        return refuse_with(failure, client_offers(extension.type) ? TlsAlert::IllegalParameter
                                                                  : TlsAlert::UnsupportedExtension);
    }
  }
  if (!have_version) return refuse_with(failure, TlsAlert::ProtocolVersion);
  if (out.hello_retry_request) {
    // RFC 8446 §4.1.4: a request that would change nothing is illegal.
    if (out.key_share_group == 0 && out.cookie.empty()) return refuse_with(failure, TlsAlert::IllegalParameter);
    return Error::None;
  }
  if (out.key_share.empty()) return refuse_with(failure, TlsAlert::MissingExtension);
  return Error::None;
}

Error parse_encrypted_extensions(std::span<const uint8_t> body, ParsedEncryptedExtensions& out) {
  out = ParsedEncryptedExtensions{};
  TlsAlert& failure = out.failure;
  ByteReader reader(body);
  std::span<const uint8_t> extensions;
  if (!read_vector(reader, 2, extensions) || !reader.empty()) return refuse_with(failure, TlsAlert::DecodeError);

  bool have_transport_parameters = false;
  ExtensionTypeSet seen;
  ExtensionReader extension_reader(extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = extension_reader.next(extension);
    if (!next.ok()) return refuse_with(failure, TlsAlert::DecodeError);
    if (!next.value()) break;
    switch (static_cast<ExtensionType>(extension.type)) {
      case ExtensionType::ApplicationLayerProtocolNegotiation: {
        // RFC 7301 §3.1: the server answers with exactly one name.
        ByteReader data(extension.data);
        std::span<const uint8_t> list, name;
        if (!read_vector(data, 2, list) || !data.empty()) return refuse_with(failure, TlsAlert::DecodeError);
        ByteReader names(list);
        if (!read_vector(names, 1, name) || name.empty() || !names.empty())
          return refuse_with(failure, TlsAlert::DecodeError);
        out.alpn = name;
        break;
      }
      case ExtensionType::EarlyData:
        if (!extension.data.empty()) return refuse_with(failure, TlsAlert::DecodeError);
        out.early_data = true;
        break;
      case ExtensionType::QuicTransportParameters:
        out.transport_parameters = extension.data;
        have_transport_parameters = true;
        break;
      // RFC 6066 §3: a server that used the name answers with an empty
      // server_name; RFC 8446 §4.2.7: it may tell its group preferences.
      case ExtensionType::ServerName:
        if (!extension.data.empty()) return refuse_with(failure, TlsAlert::DecodeError);
        break;
      case ExtensionType::SupportedGroups:
        break;
      default:
        return refuse_with(failure, client_offers(extension.type) ? TlsAlert::IllegalParameter
                                                                  : TlsAlert::UnsupportedExtension);
    }
  }
  // RFC 9001 §8.2: an endpoint without the peer's transport parameters
  // cannot continue.
  return have_transport_parameters ? Error::None : refuse_with(failure, TlsAlert::MissingExtension);
}

Error parse_certificate(std::span<const uint8_t> body, ParsedCertificate& out) {
  out = ParsedCertificate{};
  TlsAlert& failure = out.failure;
  ByteReader reader(body);
  std::span<const uint8_t> context, list;
  if (!read_vector(reader, 1, context) || !read_vector(reader, 3, list) || !reader.empty())
    return refuse_with(failure, TlsAlert::DecodeError);
  // RFC 8446 §4.4.2: the context is empty outside post-handshake
  // authentication, which this client never requests.
  if (!context.empty()) return refuse_with(failure, TlsAlert::IllegalParameter);
  ByteReader entries(list);
  while (!entries.empty()) {
    std::span<const uint8_t> cert_data, extensions;
    if (!read_vector(entries, 3, cert_data) || !read_vector(entries, 2, extensions) || cert_data.empty())
      return refuse_with(failure, TlsAlert::DecodeError);
    if (out.count == ParsedCertificate::kMaxCertificateEntries) return refuse_with(failure, TlsAlert::BadCertificate);
    out.entries[out.count++] = cert_data;
  }
  // RFC 8446 §4.4.2.4: a server must send a certificate.
  if (out.count == 0) return refuse_with(failure, TlsAlert::DecodeError);
  return Error::None;
}

Error parse_certificate_verify(std::span<const uint8_t> body, uint16_t& scheme, std::span<const uint8_t>& signature,
                               TlsAlert& failure) {
  ByteReader reader(body);
  if (!read_u16(reader, scheme) || !read_vector(reader, 2, signature) || !reader.empty())
    return refuse_with(failure, TlsAlert::DecodeError);
  // RFC 8446 §4.4.3: the scheme must be one the client offered; the PKCS #1
  // schemes it offers for chains never sign the handshake.
  if (!valid_for_certificate_verify(scheme) ||
      std::ranges::find(kOfferedSignatureSchemes, static_cast<SignatureScheme>(scheme)) ==
          kOfferedSignatureSchemes.end())
    return refuse_with(failure, TlsAlert::IllegalParameter);
  return Error::None;
}

}  // namespace wirl::tls
