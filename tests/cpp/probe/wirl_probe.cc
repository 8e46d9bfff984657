// A line-oriented probe of the engine's codecs and crypto, for cross-checks
// against independent implementations from the Python test suite. Each input
// line is an operation and hex arguments; each output line is the result in
// hex (or "error <code>"). Test-only: it is never installed.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/varint.h"
#include "quic/transport_parameters.h"
#include "tls/crypto_aes.h"
#include "tls/crypto_hash.h"
#include "tls/crypto_x25519.h"
#include "tls/ecdsa.h"
#include "tls/key_schedule.h"
#include "tls/signing_key.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace wirl;

// Reads two digits per byte, so "0aff" gives 0x0a and 0xff. The loop needs a full pair: in "abc"
// only "ab" is used and the last digit is dropped.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  // main splits its input on whitespace, so an empty argument could not appear as a word; "-"
  // holds its place and keeps the later arguments at their positions.
  if (hex == "-") return out;  // empty
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Inverse of from_hex, in lowercase: the high nibble goes first, so 0xa5 becomes "a5". Empty input
// gives "-", which from_hex reads back as empty.
std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// Prints the numeric value of the enumerator, so renumbering Error changes what the reader of this
// output sees. Conditions found by run itself, without an Error value, use a word after "error "
// instead.
std::string error_line(Error e) { return "error " + std::to_string(static_cast<int>(e)); }

// Views the first N bytes of b as a fixed-extent span, the form the crypto calls take. Nothing is
// copied: b must hold at least N bytes and outlive the span.
template <size_t N>
std::span<const uint8_t, N> fixed(const Bytes& b) {
  return std::span<const uint8_t, N>(b.data(), N);
}

// Builds "name=value" words in the fixed order of the calls below, whatever order the parameters
// had on the wire. Integers are decimal; the token and connection IDs are hex.
std::string transport_parameters_line(const quic::TransportParameters& p) {
  std::ostringstream out;
  // An absent parameter prints nothing, while one present with value 0 prints "name=0", so the two
  // stay distinguishable.
  auto integer = [&](const char* name, const std::optional<uint64_t>& v) {
    if (v) out << name << "=" << *v << " ";
  };
  integer("max_idle_timeout", p.max_idle_timeout);
  integer("max_udp_payload_size", p.max_udp_payload_size);
  integer("initial_max_data", p.initial_max_data);
  integer("initial_max_stream_data_bidi_local", p.initial_max_stream_data_bidi_local);
  integer("initial_max_stream_data_bidi_remote", p.initial_max_stream_data_bidi_remote);
  integer("initial_max_stream_data_uni", p.initial_max_stream_data_uni);
  integer("initial_max_streams_bidi", p.initial_max_streams_bidi);
  integer("initial_max_streams_uni", p.initial_max_streams_uni);
  integer("ack_delay_exponent", p.ack_delay_exponent);
  integer("max_ack_delay", p.max_ack_delay);
  integer("active_connection_id_limit", p.active_connection_id_limit);
  if (p.disable_active_migration) out << "disable_active_migration=1 ";
  if (p.stateless_reset_token) out << "stateless_reset_token=" << to_hex(*p.stateless_reset_token) << " ";
  auto cid = [&](const char* name, const std::optional<quic::ConnectionId>& id) {
    if (id) out << name << "=" << to_hex(id->view()) << " ";
  };
  cid("original_destination_connection_id", p.original_destination_connection_id);
  cid("initial_source_connection_id", p.initial_source_connection_id);
  cid("retry_source_connection_id", p.retry_source_connection_id);
  std::string line = out.str();
  // Each word was written with a space after it, so the last character is cut. With no parameter
  // present there is nothing to cut and the line is "-".
  return line.empty() ? "-" : line.substr(0, line.size() - 1);
}

// Runs one operation: a[0] selects it and the rest are read by position, so a must not be empty.
// The result has no newline; main adds it.
std::string run(const std::vector<std::string>& a) {
  const std::string& op = a[0];
  if (op == "varint_encode") {
    ByteBuffer out;
    if (Error e = append_varint(out, std::stoull(a[1])); e != Error::None) return error_line(e);
    return to_hex(out.view());
  }
  if (op == "varint_decode") {
    Bytes in = from_hex(a[1]);
    auto decoded = decode_varint(in);
    if (!decoded.ok()) return error_line(decoded.error());
    // Two decimal numbers rather than hex: the value, then the length reported by the decoder.
    return std::to_string(decoded.value().value) + " " + std::to_string(decoded.value().length);
  }
  if (op == "tp_decode") {
    Bytes in = from_hex(a[1]);
    auto decoded = quic::decode_transport_parameters(in);
    if (!decoded.ok()) return error_line(decoded.error());
    return transport_parameters_line(decoded.value());
  }
  // Takes the "name=value" words that tp_decode prints, in any order, except the connection IDs,
  // whose names end in unknown-parameter.
  if (op == "tp_encode") {
    quic::TransportParameters p;
    for (size_t i = 1; i < a.size(); ++i) {
      // Splits at the first '=': in "max_ack_delay=25" eq is 13, giving the name "max_ack_delay"
      // and the value "25".
      size_t eq = a[i].find('=');
      std::string name = a[i].substr(0, eq), value = a[i].substr(eq + 1);
      // Points at the integer member the name selects, so the number is parsed in one place. It
      // stays null for names that are not integers, which the second chain then handles.
      std::optional<uint64_t>* field = nullptr;
      if (name == "max_idle_timeout") field = &p.max_idle_timeout;
      else if (name == "max_udp_payload_size") field = &p.max_udp_payload_size;
      else if (name == "initial_max_data") field = &p.initial_max_data;
      else if (name == "initial_max_stream_data_bidi_local") field = &p.initial_max_stream_data_bidi_local;
      else if (name == "initial_max_stream_data_bidi_remote") field = &p.initial_max_stream_data_bidi_remote;
      else if (name == "initial_max_stream_data_uni") field = &p.initial_max_stream_data_uni;
      else if (name == "initial_max_streams_bidi") field = &p.initial_max_streams_bidi;
      else if (name == "initial_max_streams_uni") field = &p.initial_max_streams_uni;
      else if (name == "ack_delay_exponent") field = &p.ack_delay_exponent;
      else if (name == "max_ack_delay") field = &p.max_ack_delay;
      else if (name == "active_connection_id_limit") field = &p.active_connection_id_limit;
      if (field != nullptr) *field = std::stoull(value);
      else if (name == "disable_active_migration") p.disable_active_migration = value == "1";
      else if (name == "stateless_reset_token") {
        Bytes token = from_hex(value);
        // The optional must hold an array before the copy can write into it.
        p.stateless_reset_token.emplace();
        std::copy(token.begin(), token.end(), p.stateless_reset_token->begin());
      } else {
        return "error unknown-parameter";
      }
    }
    ByteBuffer out;
    if (Error e = quic::encode_transport_parameters(p, out); e != Error::None) return error_line(e);
    return to_hex(out.view());
  }
  // Both take key, nonce, associated data and data. For gcm_open the data is ciphertext followed
  // by the 16-byte tag, exactly what gcm_seal returns.
  if (op == "gcm_seal" || op == "gcm_open") {
    Bytes key = from_hex(a[1]), nonce = from_hex(a[2]), aad = from_hex(a[3]), data = from_hex(a[4]);
    tls::Aes128Gcm aead;
    if (Error e = aead.set_key(fixed<16>(key)); e != Error::None) return error_line(e);
    if (op == "gcm_seal") {
      // Makes room for the tag before the spans are taken, since resizing may move the buffer.
      // Five bytes of plaintext become 21: plain covers 0 to 4 and tag starts at 5. Sealing works
      // in place, so data ends up as the whole result.
      data.resize(data.size() + 16);
      std::span<uint8_t> plain(data.data(), data.size() - 16);
      std::span<uint8_t, 16> tag(data.data() + plain.size(), 16);
      if (Error e = aead.seal(fixed<12>(nonce), {aad}, plain, tag); e != Error::None) return error_line(e);
      return to_hex(data);
    }
    // Keeps the unsigned subtraction below from wrapping. Exactly 16 bytes is allowed: an empty
    // ciphertext with its tag, which opens to "-".
    if (data.size() < 16) return "error short";
    std::span<uint8_t> cipher(data.data(), data.size() - 16);
    std::span<const uint8_t, 16> tag(data.data() + cipher.size(), 16);
    if (Error e = aead.open(fixed<12>(nonce), {aad}, cipher, tag); e != Error::None) return error_line(e);
    // Opening also works in place, so cipher now holds the plaintext.
    return to_hex(cipher);
  }
  if (op == "x25519") {
    Bytes scalar = from_hex(a[1]), point = from_hex(a[2]);
    // The shared-secret call takes our own public key as well, so it is derived from the scalar
    // first.
    auto pub = tls::x25519_public_key(fixed<32>(scalar));
    if (!pub.ok()) return error_line(pub.error());
    auto shared = tls::x25519_shared_secret(fixed<32>(scalar), pub.value(), fixed<32>(point));
    return shared.ok() ? to_hex(shared.value()) : error_line(shared.error());
  }
  if (op == "x25519_public") {
    Bytes scalar = from_hex(a[1]);
    auto pub = tls::x25519_public_key(fixed<32>(scalar));
    return pub.ok() ? to_hex(pub.value()) : error_line(pub.error());
  }
  if (op == "sha256") {
    auto digest = tls::sha256(from_hex(a[1]));
    return digest.ok() ? to_hex(digest.value()) : error_line(digest.error());
  }
  if (op == "hmac") {
    Bytes key = from_hex(a[1]), message = from_hex(a[2]);
    auto mac = tls::hmac_sha256(key, {message});
    return mac.ok() ? to_hex(mac.value()) : error_line(mac.error());
  }
  if (op == "hkdf_extract") {
    auto secret = tls::hkdf_extract(from_hex(a[1]), from_hex(a[2]));
    return secret.ok() ? to_hex(secret.value()) : error_line(secret.error());
  }
  // The label is passed as hex too, so it can contain spaces; the last argument is the output
  // length in decimal.
  if (op == "hkdf_expand_label") {
    Bytes secret = from_hex(a[1]), label = from_hex(a[2]), context = from_hex(a[3]);
    // Zeroed first, so a secret shorter than the array is padded with zeros at the end; it must
    // not be longer.
    tls::Secret s{};
    std::copy(secret.begin(), secret.end(), s.begin());
    // The size of this buffer is what tells the expansion how many bytes to produce.
    Bytes out(std::stoul(a[4]));
    std::string label_text(label.begin(), label.end());
    if (Error e = tls::hkdf_expand_label(s, label_text, context, out); e != Error::None) return error_line(e);
    return to_hex(out);
  }
  if (op == "ecdsa_sign") {
    Bytes seed = from_hex(a[1]), digest_bytes = from_hex(a[2]);
    auto key = tls::signing_key_from_seed(fixed<32>(seed));
    if (!key.ok()) return error_line(key.error());
    tls::Digest digest{};
    std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
    auto signature = tls::ecdsa_p256_sign(key.value().private_scalar, digest);
    if (!signature.ok()) return error_line(signature.error());
    // Two words: the public key derived from the seed, then the signature.
    return to_hex(key.value().public_key) + " " + to_hex(signature.value().view());
  }
  if (op == "ecdsa_verify") {
    Bytes point = from_hex(a[1]), digest_bytes = from_hex(a[2]), der = from_hex(a[3]);
    auto public_key = tls::p256_decode_point(point);
    if (!public_key.ok()) return error_line(public_key.error());
    tls::Digest digest{};
    std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
    Error e = tls::ecdsa_p256_verify(public_key.value(), digest, der);
    // Verification yields no bytes, so success is the word "ok".
    return e == Error::None ? "ok" : error_line(e);
  }
  return "error unknown-operation";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    // A blank line gets no answer, and run is never called without an operation name.
    if (args.empty()) continue;
    // Flushed per line so that a caller on a pipe can read each answer before sending its next
    // request.
    std::cout << run(args) << "\n" << std::flush;
  }
  return 0;
}
