// Fuzzes the session-ticket and PSK paths: NewSessionTicket messages as a
// client reads them and as a server writes them, and ClientHellos offering
// a pre-shared key to a server holding the ticket key that sealed the
// tickets the input describes.
//
// NewSessionTicket: the parser must agree with a plain reading of the body
// (fields, sizes, no repeated extension, a 4-byte early_data), and what it
// accepted, written again by the server's writer (with an early_data entry
// added or not), must be accepted or refused exactly as the writer's rules
// say and read back to the same fields.
//
// ClientHello: either written by our client for a sealed ticket (with the
// right or a wrong PSK, early data or not) and then altered at chosen
// bytes, or taken raw from the input. The server is given it twice, as two
// connections would be. Whatever it decides must follow from the parsed
// ClientHello and a model of the tickets: a PSK is resumed only for a
// ticket whose sealed identity is offered unaltered, that was bound to
// this server, and whose age passes a model age check, and only with a
// matching binder (a mismatch refuses the handshake); early data only with
// the client's early_data, a non-zero max_early_data_size, limits the
// server still grants, and a ticket never used for early data, which is
// then used up. A refused handshake uses nothing up.
//
// Input layout:
//   byte 0       flags: bit 0 raw ClientHello, bit 1 early data requested,
//                bit 2 wrong PSK, bit 3 binder recomputed after the
//                alterations, bit 4 early_data added to the written ticket
//   byte 1       tickets to seal (mod 72); byte 2 the ticket offered (mod count)
//   2 bytes      the server's clock (ms, times 16); 4 bytes obfuscated age
//   per ticket   4 bytes: lifetime (0 or n x 16 s), issue time (n x 64 ms),
//                age_add (top byte), then bits 0-1 max_early_data_size (0 none,
//                1 zero, else all ones), bit 6 sealed with limits above the
//                server's, bit 7 sealed for another server
//   1 byte       alterations n (mod 8), then n x (2-byte position, xor byte)
//   the rest     raw: the ClientHello message; always: a NewSessionTicket body
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tls/client_hello.h"
#include "tls/crypto_hash.h"
#include "tls/handshake_framing.h"
#include "tls/new_session_ticket.h"
#include "tls/ticket_keys.h"
#include "tls_driver.h"

namespace {

using namespace wirl::fuzz::tls_driver;
namespace quic = wirl::quic;
using wirl::ByteBuffer;
using wirl::ByteReader;
using wirl::Error;
using wirl::Result;
using wirl::fuzz::ControlReader;
using wirl::fuzz::same_bytes;
using wirl::fuzz::touch;

// --- NewSessionTicket

struct PlainTicket {
  uint32_t lifetime = 0, age_add = 0;
  Bytes nonce, ticket, extensions;
  std::optional<uint32_t> max_early_data_size;
};

// A direct reading of RFC 8446 §4.6.1 with this library's size limits.
std::optional<PlainTicket> read_ticket_plainly(std::span<const uint8_t> body) {
  PlainTicket t;
  size_t at = 0;
  auto need = [&](size_t n) { return body.size() - at >= n; };
  auto number = [&](size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | body[at++];
    return v;
  };
  auto vector = [&](size_t width, Bytes& out) {
    if (!need(width)) return false;
    size_t length = number(width);
    if (!need(length)) return false;
    out.assign(body.begin() + static_cast<ptrdiff_t>(at), body.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
    return true;
  };
  if (!need(8)) return std::nullopt;
  t.lifetime = number(4);
  t.age_add = number(4);
  if (!vector(1, t.nonce) || !vector(2, t.ticket) || !vector(2, t.extensions) || at != body.size())
    return std::nullopt;
  if (t.ticket.empty() || t.ticket.size() > 4096 || t.extensions.size() > 4096) return std::nullopt;
  std::vector<uint16_t> seen;
  for (size_t i = 0; i < t.extensions.size();) {
    if (t.extensions.size() - i < 4) return std::nullopt;
    const uint16_t type = static_cast<uint16_t>(t.extensions[i] << 8 | t.extensions[i + 1]);
    const size_t length = static_cast<size_t>(t.extensions[i + 2] << 8 | t.extensions[i + 3]);
    if (t.extensions.size() - i - 4 < length) return std::nullopt;
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return std::nullopt;
    seen.push_back(type);
    if (type == 42) {
      if (length != 4) return std::nullopt;
      const uint8_t* v = &t.extensions[i + 4];
      t.max_early_data_size = static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
    }
    i += 4 + length;
  }
  return t;
}

void check_ticket(std::span<const uint8_t> body, bool add_early_data) {
  ParsedNewSessionTicket parsed;
  const Error error = parse_new_session_ticket(body, parsed);
  const std::optional<PlainTicket> plain = read_ticket_plainly(body);
  FUZZ_CHECK((error == Error::None) == plain.has_value(), "parser and plain reading disagree");
  if (!plain) {
    FUZZ_CHECK(error == Error::ProtocolViolation, "ticket refusal code");
    return;
  }
  FUZZ_CHECK(parsed.lifetime == plain->lifetime && parsed.age_add == plain->age_add, "integers");
  FUZZ_CHECK(same_bytes(parsed.nonce, plain->nonce) && same_bytes(parsed.ticket, plain->ticket) &&
                 same_bytes(parsed.extensions, plain->extensions),
             "byte fields");
  FUZZ_CHECK(parsed.max_early_data_size == plain->max_early_data_size, "max_early_data_size");

  // The server's writer: the same fields, with an early_data entry added
  // on request. Adding one where the block has one already, or past the
  // size limit, is refused.
  NewSessionTicketFields fields{plain->lifetime, plain->age_add, plain->nonce, plain->ticket, plain->extensions,
                                std::nullopt};
  if (add_early_data) fields.max_early_data_size = plain->lifetime ^ plain->age_add;
  const bool writable =
      !add_early_data || (!plain->max_early_data_size && plain->extensions.size() + 8 <= kMaxTicketExtensionsSize);
  ByteBuffer out;
  const Error written = write_new_session_ticket(fields, out);
  FUZZ_CHECK(written == (writable ? Error::None : Error::LocalProtocol), "writer's verdict");
  FUZZ_CHECK(check_new_session_ticket(fields) == written, "check and write disagree");
  if (written != Error::None) {
    FUZZ_CHECK(out.empty(), "a refused ticket wrote bytes");
    return;
  }
  HandshakeMessage message;
  Result<bool> whole = read_handshake_message(out.view(), message);
  FUZZ_CHECK(whole.ok() && whole.value() && message.whole.size() == out.size() && message.type == 4,
             "one whole NewSessionTicket");
  std::optional<PlainTicket> again = read_ticket_plainly(message.body);
  FUZZ_CHECK(again.has_value(), "the written ticket does not read back");
  FUZZ_CHECK(again->nonce == plain->nonce && again->ticket == plain->ticket &&
                 again->lifetime == plain->lifetime && again->age_add == plain->age_add,
             "written fields");
  FUZZ_CHECK(std::equal(plain->extensions.begin(), plain->extensions.end(), again->extensions.begin()),
             "the given extensions are not sent unchanged");
  FUZZ_CHECK(again->max_early_data_size == (add_early_data ? fields.max_early_data_size : plain->max_early_data_size),
             "written early data");
}

// --- The sealed tickets and the ClientHello

struct ModelEntry {
  Bytes identity;  // the sealed ticket
  TicketId id{};
  uint64_t issued_at = 0;
  uint32_t lifetime = 0, age_add = 0;
  Secret psk{};
  std::optional<uint32_t> max_early_data_size;
  bool other_server = false;
  bool higher_limits = false;
  bool used = false;
};

// What the fuzzed server is: the driver's server (variant 0).
TicketBinding server_binding(const Bytes& parameters) {
  TicketBinding binding;
  binding.alpn = text(kAlpn);
  binding.server_identity = sha256(credentials().chain.entry(0)).value();
  binding.limits = zero_rtt_limits(quic::decode_transport_parameters(parameters).value());
  return binding;
}

// RFC 8446 §4.2.11.1 and §8.3, computed in 64-bit signed arithmetic.
bool model_age_ok(const ModelEntry& e, uint64_t now, uint32_t obfuscated) {
  if (e.lifetime == 0 || now < e.issued_at) return false;
  const int64_t server_age = static_cast<int64_t>(now - e.issued_at);
  if (server_age > int64_t{e.lifetime} * 1000) return false;
  int64_t difference = (int64_t{obfuscated} - e.age_add - server_age) % 4294967296LL;
  if (difference < 0) difference += 4294967296LL;
  if (difference >= 2147483648LL) difference -= 4294967296LL;
  return difference >= -10000 && difference <= 10000;
}

// What the server should do with a parsed ClientHello, given the model.
struct Expected {
  std::optional<size_t> entry;  // the entry whose PSK resumes, if any
  bool binder_ok = false;
};

Expected expect(const ParsedClientHello& hello, std::span<const uint8_t> whole, const std::vector<ModelEntry>& entries,
                uint64_t now) {
  Expected e;
  if (!hello.psk_offered) return e;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!same_bytes(entries[i].identity, hello.psk_identity) || entries[i].other_server) continue;
    if (!model_age_ok(entries[i], now, hello.obfuscated_ticket_age)) continue;
    e.entry = i;
    Result<Digest> truncated = sha256(whole.first(whole.size() - kSingleBindersListSize));
    Result<Digest> binder = compute_psk_binder(entries[i].psk, truncated.value());
    e.binder_ok = same_bytes(binder.value(), hello.binder);
    break;
  }
  return e;
}

// Whether the key's early-data record agrees with the model's uses.
bool record_agrees(const TicketKeys& keys, const std::vector<ModelEntry>& model) {
  const EarlyDataRegister* record = keys.current()->early_data.get();
  for (const ModelEntry& entry : model) {
    if (record->unclaimed(entry.id, entry.issued_at) == entry.used) return false;
  }
  return true;
}

void run_server(const TicketKeys& keys, std::vector<ModelEntry>& model, uint64_t now,
                std::span<const uint8_t> client_hello) {
  ServerSetup setup(0);
  SealedTicketLookup lookup(keys, server_binding(setup.parameters), now);
  setup.config.resumption.reset();
  setup.config.tickets = &lookup;
  ServerHandshake server;
  FUZZ_CHECK(server.start(setup.config) == Error::None, "start");
  Side side;

  HandshakeMessage message;
  Result<bool> whole = read_handshake_message(client_hello, message);
  std::optional<ParsedClientHello> hello;
  if (whole.ok() && whole.value() && message.type == 1) {
    ParsedClientHello parsed;
    if (parse_client_hello(message.body, parsed) == Error::None) hello = parsed;
  }
  Expected expected;
  if (hello) expected = expect(*hello, message.whole, model, now);

  HandshakeProgress progress = server.process(EncryptionLevel::Initial, client_hello, side.io());
  if (!progress.ok())
    FUZZ_CHECK(progress.error() == Error::ProtocolViolation || progress.error() == Error::TransportParameterError,
               "refusal code");
  if (server.stage() == 0) {
    // A refused handshake uses nothing up.
    FUZZ_CHECK(record_agrees(keys, model), "a refusal used up early data");
    // A HelloRetryRequest waits for the second ClientHello (RFC 8446
    // §4.1.4), which offers the PSK again with a binder over the retry
    // transcript: nothing is resumed or refused on the first one's.
    const bool retry = progress.ok() && server.hello_retry_requested();
    FUZZ_CHECK(!(hello && progress.ok()) || retry, "a whole, parsed ClientHello left waiting");
    FUZZ_CHECK(!retry || hello.has_value(), "a retry for what the parser refused");
    if (hello && expected.entry && !expected.binder_ok && !retry)
      FUZZ_CHECK(!progress.ok(), "a wrong binder was accepted");
    return;
  }
  // The flight went out (bytes after the ClientHello may still have been
  // refused).
  FUZZ_CHECK(hello.has_value(), "the server accepted what the parser refused");
  FUZZ_CHECK(!expected.entry || expected.binder_ok, "a wrong binder was accepted");
  FUZZ_CHECK(server.psk_accepted() == expected.entry.has_value(), "PSK resumed against the model");
  bool early = false;
  if (expected.entry) {
    ModelEntry& entry = model[*expected.entry];
    early = hello->early_data && entry.max_early_data_size.value_or(0) != 0 && !entry.higher_limits && !entry.used;
    if (early) entry.used = true;
  }
  FUZZ_CHECK(server.early_data_accepted() == early, "early data against the model");
  FUZZ_CHECK(side.keys.zero_rtt.installed() == early, "0-RTT keys");
  FUZZ_CHECK(record_agrees(keys, model), "early-data use in the key's record");
}

// The ClientHello our client writes for `identity` and `psk`.
Bytes written_client_hello(std::span<const uint8_t> identity, const Secret& psk, uint32_t age, bool early_data) {
  ClientSetup setup(0);
  setup.config.psk = ClientPsk{identity, psk, age, early_data};
  setup.config.remembered_transport_parameters = &setup.remembered;
  Side side;
  ClientHandshake client;
  if (client.start(setup.config, side.io()) != Error::None) return {};
  return side.take(EncryptionLevel::Initial);
}

// Seals `count` tickets as the input describes them into `model`, under a
// key derived from those descriptions: a ticket sealed for other
// descriptions (another input, a seed before its mutation) never opens, so
// the model knows every ticket the server can open.
void seal_tickets(ControlReader& control, size_t count, TicketKeys& keys, std::vector<ModelEntry>& model,
                  EarlyDataRegistry* registry = nullptr) {
  static EarlyDataRegistry seeds_registry;
  Bytes descriptions;
  for (size_t i = 0; i < 4 * count; ++i) descriptions.push_back(control.byte());
  const Digest secret = sha256(descriptions).value();
  if (keys.set(secret, nullptr, registry != nullptr ? registry : &seeds_registry) != Error::None) std::abort();
  const Bytes parameters = role_parameters(quic::Role::Server);
  const TicketBinding ours = server_binding(parameters);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = &descriptions[4 * i];
    ModelEntry entry;
    entry.lifetime = uint32_t{d[0]} * 16;
    entry.issued_at = uint64_t{d[1]} * 64;
    entry.age_add = uint32_t{d[2]} << 24;
    const uint8_t kind = d[3];
    if ((kind & 3) != 0) entry.max_early_data_size = (kind & 3) == 1 ? 0 : 0xffffffff;
    entry.other_server = kind & 0x80;
    entry.higher_limits = kind & 0x40;
    entry.psk.fill(static_cast<uint8_t>(i + 1));
    entry.id.fill(static_cast<uint8_t>(i + 1));
    TicketBinding binding = ours;
    if (entry.other_server) binding.server_identity[0] ^= 1;
    if (entry.higher_limits) binding.limits.initial_max_data += 1;
    ByteBuffer sealed;
    const TicketState state{entry.psk, entry.issued_at, entry.lifetime, entry.age_add, entry.max_early_data_size};
    FUZZ_CHECK(keys.seal(state, binding, text("application data"), entry.id, sealed) == Error::None, "seal");
    entry.identity.assign(sealed.view().begin(), sealed.view().end());
    model.push_back(entry);
  }
}

// Writes the binder for `psk` into a ClientHello message again.
void rebind(Bytes& message, const Secret& psk) {
  if (message.size() < kSingleBindersListSize + 4) return;
  Result<Digest> truncated = sha256(std::span<const uint8_t>(message).first(message.size() - kSingleBindersListSize));
  Result<Digest> binder = compute_psk_binder(psk, truncated.value());
  std::copy(binder.value().begin(), binder.value().end(), message.end() - kBinderSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_seeds_if_asked("fuzz_tls_tickets", [] {
    std::vector<Bytes> seeds;
    const Transcript t = run_handshake(2);
    // Written ClientHellos for sealed tickets, with and without early
    // data and alterations, each with the recorded NewSessionTicket body.
    const Bytes ticket_body(t.ticket.begin() + 4, t.ticket.end());
    // Five tickets issued at 128 ms (one for another server, one with
    // higher limits), the server at 1024 ms, and a client whose age agrees
    // (896 ms plus the age_add 0x10000000).
    for (uint8_t flags : {0x02, 0x00, 0x06, 0x0a, 0x12}) {
      Bytes seed{flags, 5, 3, 0x00, 0x40, 0x10, 0x00, 0x03, 0x80};
      const uint8_t kinds[] = {2, 0x82, 0x42, 2, 2};
      for (int i = 0; i < 5; ++i) seed.insert(seed.end(), {static_cast<uint8_t>(i + 1), 2, 0x10, kinds[i]});
      seed.push_back(flags == 0x0a ? 1 : 0);
      if (flags == 0x0a) seed.insert(seed.end(), {0x00, 0x30, 0x01});
      seed.insert(seed.end(), ticket_body.begin(), ticket_body.end());
      seeds.push_back(seed);
    }
    // A raw ClientHello for the one sealed ticket, issued at 0 ms, with the
    // server at 256 ms and the client agreeing.
    TicketKeys keys;
    std::vector<ModelEntry> model;
    Bytes raw{0x03, 1, 0, 0x00, 0x10, 0, 0, 0x01, 0x00, 1, 0, 0, 2, 0};
    ControlReader control(raw.data(), raw.size());
    (void)control.byte(), (void)control.byte(), (void)control.byte(), (void)control.u16(), (void)control.u32();
    seal_tickets(control, 1, keys, model);
    Bytes hello = written_client_hello(model[0].identity, model[0].psk, 256, true);
    raw.insert(raw.end(), hello.begin(), hello.end());
    seeds.push_back(raw);
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlReader control(data, size);
  const uint8_t flags = control.byte();
  const bool raw = flags & 1, early_data = flags & 2, wrong_psk = flags & 4, rebind_after = flags & 8;
  const bool add_early_data = flags & 16;
  const size_t count = control.byte() % 72;
  const size_t offered = control.byte();
  const uint64_t now = uint64_t{control.u16()} * 16;
  const uint32_t obfuscated_age = control.u32();

  EarlyDataRegistry registry;  // this input's process
  TicketKeys keys;
  std::vector<ModelEntry> model;
  seal_tickets(control, count, keys, model, &registry);

  Bytes client_hello;
  const size_t alterations = control.byte() % 8;
  std::vector<std::pair<uint16_t, uint8_t>> changes;
  for (size_t i = 0; i < alterations; ++i) {
    const uint16_t position = control.u16();
    changes.emplace_back(position, control.byte());
  }
  std::span<const uint8_t> rest = control.rest();
  if (raw) {
    client_hello.assign(rest.begin(), rest.end());
  } else {
    // Offer one of the tickets sealed (any identity when there is none).
    const Bytes identity = count == 0 ? Bytes{'t'} : model[offered % count].identity;
    Secret psk{};
    psk.fill(static_cast<uint8_t>((count == 0 ? 0 : offered % count) + 1));
    if (wrong_psk) psk[0] ^= 1;
    client_hello = written_client_hello(identity, psk, obfuscated_age, early_data);
    for (const auto& [position, mask] : changes) {
      if (!client_hello.empty()) client_hello[position % client_hello.size()] ^= mask;
    }
    if (rebind_after) rebind(client_hello, psk);
  }
  touch(client_hello);
  // Two connections with the same ClientHello: a replay gets no early data.
  run_server(keys, model, now, client_hello);
  run_server(keys, model, now, client_hello);

  check_ticket(rest, add_early_data);
  return 0;
}
