// Fuzzes the client's reading of the server: a client whose ClientHello went
// out is fed fuzzer bytes as its Initial, Handshake and application-level
// CRYPTO data, in pieces.
//
// The client must consume only whole messages, never more than offered;
// advance its stage only forward, with the keys of each stage installed
// (Handshake keys from stage 2, 1-RTT keys and no 0-RTT keys at stage 3);
// queue nothing but its one Finished, and that only on completion, and one
// second ClientHello after a HelloRetryRequest (then without 0-RTT keys);
// when the
// server's transport parameters are handed over once; keep at most eight
// tickets; and repeat its first failure, which is ProtocolViolation,
// TransportParameterError (the server's parameters) or OutOfMemory.
//
// Input layout:
//   byte 0      client variant (mod 5): plain, configured PSK, stored ticket with early data, no ALPN,
//               stored ticket with early data meeting a HelloRetryRequest
//   byte 1      piece size (0 = all at once)
//   bytes 2-3   length of the Initial data
//   bytes 4-5   length of the Handshake data
//   the rest    Initial data, Handshake data, then application-level data
#include <vector>

#include "fuzz_support.h"
#include "tls_driver.h"

namespace {

using namespace wirl::fuzz::tls_driver;
using wirl::Error;

struct Run {
  ClientHandshake client;
  Side side;
  int stage = 1;
  Error failure = Error::None;
  bool finished_seen = false;
  bool second_hello_seen = false;

  void check_state() {
    FUZZ_CHECK(client.stage() >= stage, "stage went back");
    stage = client.stage();
    if (client.hello_retry_requested()) {
      // RFC 8446 §4.1.4: one retry, answered by one ClientHello at the
      // Initial level; no early data after it (RFC 9001 §4.6.2).
      FUZZ_CHECK(!side.keys.zero_rtt.installed(), "0-RTT keys after a HelloRetryRequest");
      if (!second_hello_seen) {
        Bytes hello = side.take(EncryptionLevel::Initial);
        FUZZ_CHECK(!hello.empty() && hello[0] == 1, "second ClientHello");
        second_hello_seen = true;
      }
    }
    if (stage >= 2) FUZZ_CHECK(side.keys.handshake_send.installed() && side.keys.handshake_receive.installed(), "handshake keys");
    if (stage < 3) {
      FUZZ_CHECK(!side.keys.one_rtt.installed(), "1-RTT keys before completion");
      FUZZ_CHECK(side.crypto_out[1].empty() && side.crypto_out[0].empty() && side.crypto_out[2].empty(),
                 "queued bytes before completion");
      return;
    }
    FUZZ_CHECK(side.keys.one_rtt.installed() && !side.keys.zero_rtt.installed(), "keys at completion");
    FUZZ_CHECK(client.resumption_master_secret().has_value(), "no resumption master secret");
    FUZZ_CHECK(client.session_tickets().size() <= kMaxReceivedTickets, "too many tickets");
    if (!finished_seen) {
      Bytes finished = side.take(EncryptionLevel::Handshake);
      FUZZ_CHECK(finished.size() == 36 && finished[0] == 20 && finished[3] == 32, "client Finished");
      FUZZ_CHECK(client.take_peer_transport_parameters().has_value(), "server parameters not handed over");
      FUZZ_CHECK(!client.take_peer_transport_parameters().has_value(), "server parameters handed over twice");
      finished_seen = true;
    }
    FUZZ_CHECK(side.crypto_out[1].empty() && side.crypto_out[0].empty() && side.crypto_out[2].empty(),
               "queued bytes after completion");
  }

  // Feeds `data` at `level` in pieces of `step` bytes, as a connection
  // would: unconsumed bytes stay at the front. Returns false on failure.
  bool feed(EncryptionLevel level, std::span<const uint8_t> data, size_t step) {
    size_t consumed = 0, offered = 0;
    while (offered < data.size()) {
      offered = step == 0 ? data.size() : std::min(data.size(), offered + step);
      std::span<const uint8_t> available = data.subspan(consumed, offered - consumed);
      HandshakeProgress progress = client.process(level, available, side.io());
      if (!progress.ok()) {
        failure = progress.error();
        FUZZ_CHECK(failure == Error::ProtocolViolation || failure == Error::TransportParameterError ||
                       failure == Error::OutOfMemory,
                   "failure code");
        FUZZ_CHECK(client.process(level, available, side.io()).error() == failure, "failure not final");
        FUZZ_CHECK(side.crypto_out[1].empty() || client.complete(), "Finished queued by a failed flight");
        return false;
      }
      FUZZ_CHECK(progress.value() <= available.size(), "consumed more than offered");
      consumed += progress.value();
      check_state();
    }
    return true;
  }
};

void drive(const uint8_t* data, size_t size, Run& run) {
  wirl::fuzz::ControlReader control(data, size);
  const int variant = control.byte() % kClientVariants;
  const size_t step = control.byte();
  const size_t initial_size = control.u16();
  const size_t handshake_size = control.u16();
  std::span<const uint8_t> initial = control.take(initial_size);
  std::span<const uint8_t> handshake = control.take(handshake_size);
  std::span<const uint8_t> application = control.rest();

  ClientSetup setup(variant);
  FUZZ_CHECK(run.client.start(setup.config, run.side.io()) == Error::None, "start");
  Bytes hello = run.side.take(EncryptionLevel::Initial);
  FUZZ_CHECK(!hello.empty() && hello[0] == 1, "ClientHello");
  FUZZ_CHECK(run.side.keys.zero_rtt.installed() == (variant == 2 || variant == 4), "0-RTT keys after the ClientHello");

  if (run.feed(EncryptionLevel::Initial, initial, step) && run.feed(EncryptionLevel::Handshake, handshake, step))
    (void)run.feed(EncryptionLevel::Application, application, step);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_seeds_if_asked("fuzz_tls_server_flight", [] {
    std::vector<Bytes> seeds;
    for (int variant = 0; variant < kClientVariants; ++variant) {
      Transcript t = run_handshake(variant);
      if (!t.completed) std::abort();  // the seeds must be real handshakes
      for (uint8_t step : {0, 5}) {
        Bytes seed{static_cast<uint8_t>(variant), step, static_cast<uint8_t>(t.server_initial.size() >> 8),
                   static_cast<uint8_t>(t.server_initial.size()), static_cast<uint8_t>(t.server_handshake.size() >> 8),
                   static_cast<uint8_t>(t.server_handshake.size())};
        seed.insert(seed.end(), t.server_initial.begin(), t.server_initial.end());
        seed.insert(seed.end(), t.server_handshake.begin(), t.server_handshake.end());
        seed.insert(seed.end(), t.ticket.begin(), t.ticket.end());
        // A seed must take the harness's client all the way.
        Run run;
        drive(seed.data(), seed.size(), run);
        if (!run.client.complete() || run.client.session_tickets().size() != 1 ||
            run.client.early_data_accepted() != (variant == 2) ||
            run.client.hello_retry_requested() != (variant == 4) ||
            run.client.psk_accepted() != (variant == 1 || variant == 2 || variant == 4))
          std::abort();
        seeds.push_back(seed);
      }
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run run;
  drive(data, size, run);
  return 0;
}
