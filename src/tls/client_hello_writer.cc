// Writing the client's ClientHello, with its PSK binder filled in last.
#include <array>
#include <cstring>

#include "quic/transport_parameters.h"
#include "tls/client_hello.h"
#include "tls/signature_scheme.h"
#include "tls/crypto_hash.h"
#include "tls/handshake_framing.h"

namespace wirl::tls {

// Appends one ClientHello to `out` through a HandshakeWriter, then computes the PSK binder over
// the bytes just written and copies it into the room left at the end. Errors met while writing
// collect in the writer and are read once the message is closed, so the binder step runs only on a
// complete message. If anything fails after writing starts, `out` is cut back to its size at
// entry, keeping what the caller already had there.
Error write_client_hello(const ClientHelloFields& fields, ByteBuffer& out) {
  if (fields.random.size() != kRandomSize || fields.key_share.size() != key_share_size(fields.key_share_group))
    return Error::EncodingError;
  std::span<const uint16_t> groups = fields.groups.empty() ? std::span<const uint16_t>(kKeyExchangeGroups) : fields.groups;
  const size_t start = out.size();
  HandshakeWriter w(out);
  auto message = w.open_message(HandshakeType::ClientHello);
  w.u16(kLegacyVersion);
  w.bytes(fields.random);
  w.u8(0);  // legacy_session_id: QUIC has no middlebox compatibility mode (RFC 9001 §8.4)
  w.u16(2);
  w.u16(kCipherSuiteAes128GcmSha256);
  w.u8(1);
  w.u8(0);  // the null compression method
  auto extensions = w.open(2);

  // Nested lengths: an 11-byte name gives a name length of 11, a list length of 14 (type, name
  // length, name) and an extension length of 16.
  if (fields.server_name) {
    auto extension = w.open_extension(ExtensionType::ServerName);
    auto list = w.open(2);
    w.u8(kHostNameType);
    auto name = w.open(2);
    w.bytes(*fields.server_name);
    w.close(name);
    w.close(list);
    w.close(extension);
  }
  {
    // Every group is named, the preferred first; a share goes with one at
    // most, and a server wanting another asks for it (RFC 8446 §4.2.8).
    auto extension = w.open_extension(ExtensionType::SupportedGroups);
    auto list = w.open(2);
    for (uint16_t group : groups) w.u16(group);
    w.close(list);
    w.close(extension);
  }
  {
    auto extension = w.open_extension(ExtensionType::SignatureAlgorithms);
    auto list = w.open(2);
    for (SignatureScheme scheme : kOfferedSignatureSchemes) w.u16(static_cast<uint16_t>(scheme));
    w.close(list);
    w.close(extension);
  }
  // One protocol only, in a list with its own length: a 2-byte name gives a list length of 3 and
  // an extension length of 5.
  if (!fields.alpn.empty()) {
    auto extension = w.open_extension(ExtensionType::ApplicationLayerProtocolNegotiation);
    auto list = w.open(2);
    auto name = w.open(1);
    w.bytes(fields.alpn);
    w.close(name);
    w.close(list);
    w.close(extension);
  }
  {
    auto extension = w.open_extension(ExtensionType::SupportedVersions);
    w.u8(2);
    w.u16(kTls13Version);
    w.close(extension);
  }
  {
    auto extension = w.open_extension(ExtensionType::KeyShare);
    auto shares = w.open(2);
    // Group 0 means no share: the extension is still sent, with an empty list, which in TLS 1.3
    // leaves the server to name a group.
    if (fields.key_share_group != 0) {
      w.u16(fields.key_share_group);
      auto key = w.open(2);
      w.bytes(fields.key_share);
      w.close(key);
    }
    w.close(shares);
    w.close(extension);
  }
  if (!fields.cookie.empty()) {
    auto extension = w.open_extension(ExtensionType::Cookie);
    auto cookie = w.open(2);
    w.bytes(fields.cookie);
    w.close(cookie);
    w.close(extension);
  }
  {
    auto extension = w.open_extension(ExtensionType::QuicTransportParameters);
    w.bytes(fields.transport_parameters);
    // This call appends to `out` directly, not through the writer, so it must be skipped once the
    // writer has failed, and its own error handed back to `w`. It has to run before the close for
    // the extension length to cover it.
    if (w.error() == Error::None) {
      w.fail(append_connection_id_parameter(quic::TransportParameterId::InitialSourceConnectionId,
                                            fields.initial_source_connection_id, out));
    }
    w.close(extension);
  }
  {
    // Sent with or without a PSK, so that a server may issue tickets
    // (RFC 8446 §4.2.9).
    auto extension = w.open_extension(ExtensionType::PskKeyExchangeModes);
    w.u8(1);
    w.u8(kPskDheKeMode);
    w.close(extension);
  }
  size_t binders_at = 0;
  if (fields.psk) {
    // The failure is recorded, not returned; it keeps the binder step below from dereferencing a
    // null `psk`.
    if (fields.psk->identity.empty() || fields.psk->psk == nullptr) w.fail(Error::EncodingError);
    if (fields.psk->early_data) {
      auto extension = w.open_extension(ExtensionType::EarlyData);
      w.close(extension);
    }
    // RFC 8446 §4.2.11: pre_shared_key is always the last extension.
    auto extension = w.open_extension(ExtensionType::PreSharedKey);
    auto identities = w.open(2);
    auto identity = w.open(2);
    w.bytes(fields.psk->identity);
    w.close(identity);
    // The age lies outside the identity's length but inside the list's: a 32-byte identity gives a
    // list length of 2 + 32 + 4 = 38.
    w.u32(fields.psk->obfuscated_ticket_age);
    w.close(identities);
    // Taken before the binders list opens, so that the list's own length bytes stay out of the
    // hash too. With a 32-byte binder, the last 2 + 1 + 32 = 35 bytes are left out.
    binders_at = w.size();
    auto binders = w.open(2);
    auto binder = w.open(1);
    static constexpr std::array<uint8_t, kBinderSize> kPlaceholder{};
    w.bytes(kPlaceholder);
    w.close(binder);
    w.close(binders);
    w.close(extension);
  }
  w.close(extensions);
  w.close(message);

  Error error = w.error();
  if (error == Error::None && fields.psk) {
    // RFC 8446 §4.2.11.2: the binder covers the ClientHello, every length
    // already final, up to the binders list; after a HelloRetryRequest, the
    // transcript through it comes first.
    std::span<const uint8_t> truncated = out.view().subspan(start, binders_at - start);
    Result<Digest> truncated_hash = Error::OutOfMemory;
    if (fields.binder_transcript == nullptr) {
      truncated_hash = sha256(truncated);
    } else {
      // Works on a copy, so the truncated bytes never enter the caller's transcript.
      TranscriptHash transcript;
      Error copied = transcript.copy_from(*fields.binder_transcript);
      if (copied == Error::None) copied = transcript.update(truncated);
      truncated_hash = copied == Error::None ? transcript.digest() : Result<Digest>(copied);
    }
    Result<Digest> binder = truncated_hash.ok() ? compute_psk_binder(*fields.psk->psk, truncated_hash.value())
                                                : Result<Digest>(truncated_hash.error());
    if (binder.ok()) {
      // The binder is the last field of the last extension, so its placeholder is exactly the
      // final kBinderSize bytes of `out`. An extension written after it would break this.
      std::memcpy(out.data() + out.size() - kBinderSize, binder.value().data(), kBinderSize);
    } else {
      error = binder.error();
    }
  }
  if (error != Error::None) out.truncate(start);
  return error;
}

}  // namespace wirl::tls
