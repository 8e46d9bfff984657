// Writing and reading the server's first flight. The writers and the readers
// sit together so that the layout each side assumes is in one place.
#include "tls/server_messages.h"

#include "tls/crypto_x25519.h"

namespace wirl::tls {
namespace {

constexpr Error kRefused = Error::ProtocolViolation;

}  // namespace

void write_server_hello(HandshakeWriter& w, const ServerHelloFields& fields) {
  auto message = w.open_message(HandshakeType::ServerHello);
  w.u16(kLegacyVersion);
  w.bytes(fields.random);
  w.u8(0);  // legacy_session_id_echo: the client's was empty
  w.u16(kCipherSuiteAes128GcmSha256);
  w.u8(0);
  auto extensions = w.open(2);
  {
    auto extension = w.open_extension(ExtensionType::SupportedVersions);
    w.u16(kTls13Version);
    w.close(extension);
  }
  {
    auto extension = w.open_extension(ExtensionType::KeyShare);
    w.u16(kGroupX25519);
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

Error parse_server_hello(std::span<const uint8_t> body, ParsedServerHello& out) {
  out = ParsedServerHello{};
  ByteReader reader(body);
  uint16_t version = 0, cipher_suite = 0;
  uint8_t compression = 0;
  std::span<const uint8_t> session_id_echo, extensions;
  if (!read_u16(reader, version) || version != kLegacyVersion) return kRefused;
  if (!reader.skip(kRandomSize)) return kRefused;
  if (!read_vector(reader, 1, session_id_echo)) return kRefused;
  if (!read_u16(reader, cipher_suite) || cipher_suite != kCipherSuiteAes128GcmSha256) return kRefused;
  if (!reader.read_u8(compression) || compression != 0) return kRefused;
  if (!read_vector(reader, 2, extensions) || !reader.empty()) return kRefused;

  bool have_version = false;
  ExtensionTypeSet seen;
  ExtensionReader extension_reader(extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = extension_reader.next(extension);
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    ByteReader data(extension.data);
    switch (static_cast<ExtensionType>(extension.type)) {
      case ExtensionType::PreSharedKey: {
        uint16_t selected = 0;
        if (!read_u16(data, selected) || !data.empty()) return kRefused;
        out.selected_identity = selected;
        break;
      }
      case ExtensionType::SupportedVersions: {
        uint16_t selected = 0;
        if (!read_u16(data, selected) || !data.empty() || selected != kTls13Version) return kRefused;
        have_version = true;
        break;
      }
      case ExtensionType::KeyShare: {
        uint16_t group = 0;
        std::span<const uint8_t> key;
        if (!read_u16(data, group) || group != kGroupX25519 || !read_vector(data, 2, key) ||
            key.size() != kX25519KeySize || !data.empty())
          return kRefused;
        out.key_share = key;
        break;
      }
      default:
        break;
    }
  }
  if (!have_version || out.key_share.empty()) return kRefused;
  return Error::None;
}

Error parse_encrypted_extensions(std::span<const uint8_t> body, ParsedEncryptedExtensions& out) {
  out = ParsedEncryptedExtensions{};
  ByteReader reader(body);
  std::span<const uint8_t> extensions;
  if (!read_vector(reader, 2, extensions) || !reader.empty()) return kRefused;

  bool have_transport_parameters = false;
  ExtensionTypeSet seen;
  ExtensionReader extension_reader(extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = extension_reader.next(extension);
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    switch (static_cast<ExtensionType>(extension.type)) {
      case ExtensionType::ApplicationLayerProtocolNegotiation: {
        // RFC 7301 §3.1: the server answers with exactly one name.
        ByteReader data(extension.data);
        std::span<const uint8_t> list, name;
        if (!read_vector(data, 2, list) || !data.empty()) return kRefused;
        ByteReader names(list);
        if (!read_vector(names, 1, name) || name.empty() || !names.empty()) return kRefused;
        out.alpn = name;
        break;
      }
      case ExtensionType::EarlyData:
        if (!extension.data.empty()) return kRefused;
        out.early_data = true;
        break;
      case ExtensionType::QuicTransportParameters:
        out.transport_parameters = extension.data;
        have_transport_parameters = true;
        break;
      default:
        break;
    }
  }
  // RFC 9001 §8.2: an endpoint without the peer's transport parameters
  // cannot continue.
  return have_transport_parameters ? Error::None : kRefused;
}

Error parse_certificate(std::span<const uint8_t> body, std::optional<std::span<const uint8_t>>& leaf) {
  leaf.reset();
  ByteReader reader(body);
  std::span<const uint8_t> context, list;
  if (!read_vector(reader, 1, context)) return kRefused;
  if (!read_vector(reader, 3, list) || !reader.empty()) return kRefused;
  if (list.empty()) return Error::None;
  ByteReader entries(list);
  std::span<const uint8_t> cert_data, extensions;
  if (!read_vector(entries, 3, cert_data) || !read_vector(entries, 2, extensions)) return kRefused;
  leaf = cert_data;
  return Error::None;
}

Error parse_certificate_verify(std::span<const uint8_t> body, std::span<const uint8_t>& signature) {
  ByteReader reader(body);
  uint16_t algorithm = 0;
  if (!read_u16(reader, algorithm) || algorithm != kSignatureEcdsaSecp256r1Sha256) return kRefused;
  if (!read_vector(reader, 2, signature) || !reader.empty()) return kRefused;
  return Error::None;
}

}  // namespace wirl::tls
