// Fuzzes the server's reading of a ClientHello: the parser on its own, and a
// server handshake fed the same bytes as its Initial CRYPTO data in pieces.
//
// The parser's views must lie inside the message and have the sizes it
// promises (key shares of their group's size, of groups in supported_groups;
// one identity and a 32-byte binder that ends the message). The server must
// agree with the parser (a first message the parser refuses is refused),
// consume only whole messages, and either refuse without queueing anything
// but a HelloRetryRequest or answer with a ServerHello at the Initial level
// (after a HelloRetryRequest, when it asked for another share; the data may
// hold a second ClientHello) and EncryptedExtensions, Certificate,
// CertificateVerify and Finished at the Handshake level (EncryptedExtensions
// and Finished when a PSK was resumed), with its Handshake and 1-RTT keys
// installed and the client's transport parameters handed over once. A
// refusal is final.
//
// Input layout:
//   byte 0     server variant (mod 4): as the clients expect, without ALPN, after a Retry,
//              accepting only secp256r1
//   byte 1     piece size (0 = all at once)
//   the rest   the Initial CRYPTO data (a ClientHello with its header)
#include <vector>

#include "fuzz_support.h"
#include "tls/client_hello.h"
#include "tls/handshake_framing.h"
#include "tls_driver.h"

namespace {

using namespace wirl::fuzz::tls_driver;
using wirl::Error;
using wirl::Result;
using wirl::fuzz::lies_within;
using wirl::fuzz::touch;

// Checks the parser and returns whether it accepted the first message.
std::optional<bool> check_parser(std::span<const uint8_t> data) {
  HandshakeMessage message;
  Result<bool> complete = read_handshake_message(data, message);
  if (!complete.ok() || !complete.value() || message.type != 1) return std::nullopt;
  ParsedClientHello hello;
  Error error = parse_client_hello(message.body, hello);
  if (error != Error::None) {
    FUZZ_CHECK(error == Error::ProtocolViolation, "parser refusal code");
    return false;
  }
  const uint8_t* body = message.body.data();
  const size_t size = message.body.size();
  FUZZ_CHECK(hello.random.size() == 32 && lies_within(hello.random.data(), 32, body, size), "random");
  for (const ParsedClientHello::Share& share : hello.shares) {
    if (share.group == 0) continue;
    FUZZ_CHECK(share.key.size() == key_share_size(share.group) && contains_u16(hello.supported_groups, share.group) &&
                   lies_within(share.key.data(), share.key.size(), body, size),
               "key share");
  }
  FUZZ_CHECK(lies_within(hello.transport_parameters.data(), hello.transport_parameters.size(), body, size),
             "transport parameters outside the message");
  touch(hello.transport_parameters);
  FUZZ_CHECK(!hello.signature_algorithms.empty() && hello.signature_algorithms.size() % 2 == 0 &&
                 lies_within(hello.signature_algorithms.data(), hello.signature_algorithms.size(), body, size),
             "signature_algorithms");
  if (hello.alpn_names) {
    FUZZ_CHECK(!hello.alpn_names->empty() && lies_within(hello.alpn_names->data(), hello.alpn_names->size(), body, size),
               "ALPN list");
  }
  if (hello.psk_offered) {
    FUZZ_CHECK(!hello.psk_identity.empty() &&
                   lies_within(hello.psk_identity.data(), hello.psk_identity.size(), body, size),
               "PSK identity");
    FUZZ_CHECK(hello.binder.size() == 32 && hello.binder.data() + 32 == body + size, "binder does not end the message");
  } else {
    FUZZ_CHECK(!hello.early_data, "early data without a PSK");
  }
  return true;
}

void check_server(int variant, size_t step, std::span<const uint8_t> data, std::optional<bool> parsed) {
  ServerSetup setup(variant);
  ServerHandshake server;
  FUZZ_CHECK(server.start(setup.config) == Error::None, "start");
  Side side;
  side.connection_ids = setup.connection_ids;

  size_t consumed = 0, offered = 0;
  Error failure = Error::None;
  while (offered < data.size()) {
    offered = step == 0 ? data.size() : std::min(data.size(), offered + step);
    HandshakeProgress progress =
        server.process(EncryptionLevel::Initial, data.subspan(consumed, offered - consumed), side.io());
    if (!progress.ok()) {
      failure = progress.error();
      break;
    }
    FUZZ_CHECK(progress.value() <= offered - consumed, "consumed more than offered");
    consumed += progress.value();
  }

  // A HelloRetryRequest, when one was sent, comes first at the Initial
  // level: a ServerHello with the special random naming one group.
  Bytes initial = side.take(EncryptionLevel::Initial);
  std::span<const uint8_t> after_retry(initial);
  HandshakeMessage message;
  if (server.hello_retry_requested()) {
    Result<bool> whole = read_handshake_message(after_retry, message);
    FUZZ_CHECK(whole.ok() && whole.value() && message.type == 2 && message.body.size() > 34 &&
                   message.body[2] == 0xcf && message.body[33] == 0x9c,
               "HelloRetryRequest first at the Initial level");
    FUZZ_CHECK(parsed == std::optional<bool>(true), "a retry for what the parser refused");
    after_retry = after_retry.subspan(message.whole.size());
  }

  if (failure != Error::None) {
    FUZZ_CHECK(failure == Error::ProtocolViolation || failure == Error::TransportParameterError ||
                   failure == Error::OutOfMemory,
               "refusal code");
    if (server.stage() == 0) {
      FUZZ_CHECK(after_retry.empty(), "queued bytes before a refused ClientHello");
      for (const auto& out : side.crypto_out) FUZZ_CHECK(out.empty(), "queued bytes before a refused ClientHello");
      FUZZ_CHECK(!side.keys.handshake_send.installed() && !side.keys.one_rtt.installed(), "keys after a refusal");
    }
    FUZZ_CHECK(server.process(EncryptionLevel::Initial, data, side.io()).error() == failure, "failure not final");
    return;
  }
  if (server.stage() == 0) {
    FUZZ_CHECK(after_retry.empty() && !side.keys.handshake_send.installed(), "output without a ServerHello");
    FUZZ_CHECK(consumed == 0 || server.hello_retry_requested(), "consumed without a ClientHello");
    FUZZ_CHECK(parsed != std::optional<bool>(true) || data.empty() || server.hello_retry_requested(),
               "a complete valid ClientHello left waiting");
    return;
  }
  FUZZ_CHECK(parsed == std::optional<bool>(true), "the server accepted what the parser refused");
  FUZZ_CHECK(server.stage() == 1 && consumed > 0, "stage after the ClientHello");
  FUZZ_CHECK(side.keys.handshake_send.installed() && side.keys.handshake_receive.installed() &&
                 side.keys.one_rtt.installed(),
             "keys after the flight");
  FUZZ_CHECK(side.keys.zero_rtt.installed() == server.early_data_accepted(), "0-RTT keys");
  FUZZ_CHECK(!server.early_data_accepted() || server.psk_accepted(), "early data without a PSK");

  Result<bool> whole = read_handshake_message(after_retry, message);
  FUZZ_CHECK(whole.ok() && whole.value() && message.type == 2 && message.whole.size() == after_retry.size(),
             "Initial level holds exactly a ServerHello (after any HelloRetryRequest)");
  Bytes handshake = side.take(EncryptionLevel::Handshake);
  std::span<const uint8_t> rest(handshake);
  // A resumed PSK authenticates the server: no Certificate, no
  // CertificateVerify.
  const std::vector<uint8_t> order =
      server.psk_accepted() ? std::vector<uint8_t>{8, 20} : std::vector<uint8_t>{8, 11, 15, 20};
  for (uint8_t type : order) {
    whole = read_handshake_message(rest, message);
    FUZZ_CHECK(whole.ok() && whole.value() && message.type == type, "flight message out of order");
    rest = rest.subspan(message.whole.size());
  }
  FUZZ_CHECK(rest.empty(), "bytes after the server Finished");
  FUZZ_CHECK(server.take_peer_transport_parameters().has_value(), "client parameters not handed over");
  FUZZ_CHECK(!server.take_peer_transport_parameters().has_value(), "client parameters handed over twice");
  FUZZ_CHECK(!server.take_completion(), "completion before the client Finished");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_seeds_if_asked("fuzz_tls_client_hello", [] {
    std::vector<Bytes> seeds;
    for (int variant = 0; variant < kClientVariants; ++variant) {
      Transcript t = run_handshake(variant);
      for (uint8_t step : {0, 7}) {
        Bytes seed{static_cast<uint8_t>(server_variant_for(variant)), step};
        seed.insert(seed.end(), t.client_hello.begin(), t.client_hello.end());
        seeds.push_back(seed);
      }
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader control(data, size);
  const int variant = control.byte() % kServerVariants;
  const size_t step = control.byte();
  std::span<const uint8_t> crypto = control.rest();
  std::optional<bool> parsed = check_parser(crypto);
  check_server(variant, step, crypto, parsed);
  return 0;
}
