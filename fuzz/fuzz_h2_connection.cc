// Fuzzes the whole HTTP/2 connection engine in either role: the peer's bytes
// arrive in fuzzer-sized pieces, interleaved with the application's own calls
// (requests or responses, bodies, resets, close, end of input) and with
// draining of the output.
//
// Checks:
//   - the sticky failure: once next_event reports an error, failed() is true
//     and every later next_event and receive repeats it;
//   - events: each kind only in its role, heads before bodies, nothing on a
//     stream after its end, every slice readable, received field names in
//     lower case without pseudo-headers, values without CR, LF or NUL;
//   - what we send, read back by a peer-role FrameParser and HpackDecoder:
//     valid framing from the preface on, header blocks that decode with the
//     pseudo-headers first, DATA only on streams with a head and never after
//     END_STREAM, frames within the peer's largest allowed frame size, DATA
//     within the windows the peer's bytes granted, and no more than one
//     GOAWAY after a failure.
//
// Input layout:
//   byte 0   bit 0: client role; bit 1: initiate_connection() first; bit 2:
//            prepend the peer's opening (a client's preface and SETTINGS, or a
//            server's SETTINGS)
//   then operations, each a byte (mod 8) followed by its arguments:
//     0-2  receive the next (byte + 1) bytes as the peer's
//     3    pull events until NeedData
//     4    send a head: a request (client) or a response to a peer stream
//          (server); arguments pick the method or status and END_STREAM
//     5    queue body bytes on a known stream, or reset it
//     6    drain the output and check it
//     7    end of input, close(), or nothing
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "fuzz_support.h"
#include "h2/connection.h"
#include "h2/frame.h"
#include "h2/frame_parser.h"
#include "h2/hpack/decoder.h"
#include "h2/settings.h"

namespace {

using namespace wirl::h2;
using wirl::ByteBuffer;
using wirl::Error;
using wirl::Field;
using wirl::Result;
using wirl::Slice;
using wirl::fuzz::Bytes;

// The Slice points into the storage of text without copying it. Callers here pass string literals
// or static tables, which outlive the engine; a temporary string would leave the Slice dangling.
Slice slice_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Follows the peer's bytes as far as they are well-formed, to know the most
// the peer allowed us: windows and frame size only ever bounded from above.
class PeerTracker {
 public:
  // The parser reads what we receive, so it takes our own role: when we are the server it expects
  // the client preface first. The size limit is the largest a frame can have, so a long frame
  // alone does not end the tracking.
  explicit PeerTracker(bool we_are_client) : parser_(!we_are_client, kMaxFramePayloadLength) {}

  // Appends the bytes and parses as many complete units as there are. consumed_ marks the start of
  // the first unparsed unit, so a frame split over several calls is picked up once its last byte
  // has come.
  void add(std::span<const uint8_t> bytes) {
    // After broken input the bounds stay at their last values.
    if (broken_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (;;) {
      std::span<const uint8_t> rest = std::span<const uint8_t>(buffer_).subspan(consumed_);
      if (rest.empty()) break;
      Result<ParseStep> step = parser_.next(rest);
      if (!step.ok()) {
        broken_ = true;  // the engine fails here too and processes nothing after
        return;
      }
      // consumed_ stays where it is, so the partial unit is parsed again from its first byte on
      // the next call.
      if (step.value().status == ParseStatus::NeedData) break;
      // A client preface is a unit too: it is stepped over below but grants nothing, so only
      // frames reach note().
      if (step.value().status == ParseStatus::Frame) note(step.value().frame);
      consumed_ += step.value().size;
    }
  }

  // Bounds the total DATA bytes ever sent on the stream, not what is left of the window. With a
  // largest initial window of 100000 and one increment of 500 for the stream, the result is
  // 100500. The engine may be entitled to less, for example after the peer lowered its setting,
  // but not to more.
  uint64_t stream_window_bound(uint32_t stream_id) const {
    auto it = stream_increments_.find(stream_id);
    return largest_initial_window_ + (it == stream_increments_.end() ? 0 : it->second);
  }
  // The connection window starts at 65535 in HTTP/2 and SETTINGS do not change it, so only
  // increments on stream 0 are added.
  uint64_t connection_window_bound() const { return 65535 + connection_increments_; }
  uint32_t largest_frame_size() const { return largest_frame_size_; }

 private:
  // Runs as soon as bytes are accepted, possibly before the engine has handled the same frame in
  // next_event. The bounds may therefore run ahead of the engine, which is harmless for an upper
  // limit.
  void note(const Frame& frame) {
    const FrameHeader& h = frame.header;
    if (h.type == FrameType::WindowUpdate) {
      uint32_t increment = read_window_update_increment(frame);
      if (h.stream_id == 0) connection_increments_ += increment;
      else stream_increments_[h.stream_id] += increment;
    }
    // An acknowledgement only confirms our own settings and grants nothing.
    if (h.type == FrameType::Settings && !h.has_flag(frame_flags::kAck)) {
      for (size_t i = 0; i < settings_entry_count(frame.payload); ++i) {
        SettingsEntry entry = read_settings_entry(frame.payload, i);
        // The value is only raised: entries of 100000 and then 1000 leave 100000, because DATA
        // sent between the two was allowed under the larger one.
        if (entry.id == setting_ids::kInitialWindowSize && entry.value > largest_initial_window_)
          largest_initial_window_ = entry.value;
        // An entry is a 32-bit number while a frame length has 24 bits, so the value is capped at
        // what a frame can carry.
        if (entry.id == setting_ids::kMaxFrameSize && entry.value > largest_frame_size_)
          largest_frame_size_ = std::min<uint32_t>(entry.value, kMaxFramePayloadLength);
      }
    }
  }

  FrameParser parser_;
  Bytes buffer_;
  size_t consumed_ = 0;
  bool broken_ = false;
  uint64_t largest_initial_window_ = 65535;
  uint64_t connection_increments_ = 0;
  std::map<uint32_t, uint64_t> stream_increments_;
  uint32_t largest_frame_size_ = kDefaultMaxFrameSize;
};

// Reads everything we send as the peer would.
class OutputChecker {
 public:
  // The parser plays the peer, so its role is the opposite of ours: the peer of a client is a
  // server, and such a parser insists on the client preface at the start of our output.
  explicit OutputChecker(bool we_are_client)
      : we_are_client_(we_are_client), parser_(/*is_server=*/we_are_client, kMaxFramePayloadLength) {}

  // The stream we send is rebuilt across drains, so a drain may end in the middle of a frame. peer
  // must already include the bytes received up to now, otherwise DATA sent on a fresh grant would
  // be reported as beyond the window.
  void add(std::span<const uint8_t> bytes, const PeerTracker& peer) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (;;) {
      std::span<const uint8_t> rest = std::span<const uint8_t>(buffer_).subspan(consumed_);
      if (rest.empty()) break;
      Result<ParseStep> step = parser_.next(rest);
      FUZZ_CHECK(step.ok(), "our output is not valid HTTP/2 framing");
      if (step.value().status == ParseStatus::NeedData) break;
      // The frame is a view into buffer_, which grows only at the top of add(), so it has to be
      // checked before the next call.
      if (step.value().status == ParseStatus::Frame) check_frame(step.value().frame, peer);
      consumed_ += step.value().size;
    }
  }

  // Only the first call records the count, so the GOAWAY allowance is measured from the original
  // failure.
  void note_failure() {
    if (!failed_) goaways_at_failure_ = goaways_;
    failed_ = true;
  }
  void note_close() { ++closes_; }
  bool sent_head(uint32_t stream_id) const { return heads_.count(stream_id) != 0; }

 private:
  void check_frame(const Frame& frame, const PeerTracker& peer) {
    const FrameHeader& h = frame.header;
    // WIRL_FUZZ_TRACE=1 lists what we send, for reading a failing input.
    static const bool trace = std::getenv("WIRL_FUZZ_TRACE") != nullptr;
    if (trace)
      std::fprintf(stderr, "sent type=%u flags=0x%02x stream=%u length=%u\n", static_cast<unsigned>(h.type), h.flags,
                   h.stream_id, h.length);
    // This compares with the largest size the peer has ever announced, not the latest, so a frame
    // written before the peer lowered its limit still passes.
    FUZZ_CHECK(h.length <= std::max(peer.largest_frame_size(), kDefaultMaxFrameSize),
               "a frame above the peer's largest frame size");
    switch (h.type) {
      // The block is collected until END_HEADERS. Stream and END_STREAM are saved from the HEADERS
      // frame because CONTINUATION has no END_STREAM flag. Trailers arrive here as well, so a
      // second HEADERS is fine until the stream has ended.
      case FrameType::Headers:
        FUZZ_CHECK(!ended_.count(h.stream_id), "HEADERS after END_STREAM");
        block_.assign(frame.content.begin(), frame.content.end());
        block_stream_ = h.stream_id;
        block_end_stream_ = h.has_flag(frame_flags::kEndStream);
        if (h.has_flag(frame_flags::kEndHeaders)) finish_block();
        break;
      case FrameType::Continuation:
        // No stream comparison is needed: the parser has already enforced that CONTINUATION
        // follows its own block without interruption.
        block_.insert(block_.end(), frame.content.begin(), frame.content.end());
        if (h.has_flag(frame_flags::kEndHeaders)) finish_block();
        break;
      case FrameType::Data: {
        // heads_ holds only streams with a final head, so DATA after nothing but a 1xx response
        // fails here.
        FUZZ_CHECK(heads_.count(h.stream_id), "DATA before a head on the stream");
        FUZZ_CHECK(!ended_.count(h.stream_id), "DATA after END_STREAM");
        uint64_t& sent = data_sent_[h.stream_id];
        // Flow control counts the whole payload, padding included, so the frame length is added
        // and not the content size.
        sent += h.length;
        total_data_sent_ += h.length;
        // With no grant from the peer, 65535 bytes in total pass and one more fails.
        FUZZ_CHECK(sent <= peer.stream_window_bound(h.stream_id), "DATA beyond the stream window the peer gave");
        FUZZ_CHECK(total_data_sent_ <= peer.connection_window_bound(), "DATA beyond the connection window");
        if (h.has_flag(frame_flags::kEndStream)) ended_.insert(h.stream_id);
        break;
      }
      case FrameType::Goaway:
        ++goaways_;
        // goaways_ counts frames when they are drained, so a GOAWAY queued by close() before the
        // failure can still show up after it. The allowance is one for the failure plus one per
        // close(): two closes permit three.
        if (failed_) FUZZ_CHECK(goaways_ - goaways_at_failure_ <= 1 + closes_, "more than one GOAWAY for a failure");
        break;
      case FrameType::Settings:
        // The payload is applied to a fresh record, so the check is about the validity of its
        // values and not about earlier settings.
        if (!h.has_flag(frame_flags::kAck)) {
          H2Settings settings;
          FUZZ_CHECK(apply_settings_payload(frame.payload, settings).ok(), "our SETTINGS are invalid");
        }
        break;
      default:
        break;
    }
  }

  // Decodes a complete block and decides from the stream's history whether it is a head or
  // trailers. HPACK state carries over from block to block, so blocks of all streams have to go
  // through the one decoder in the order sent, even where only the field names are checked.
  void finish_block() {
    HeaderList list;
    FUZZ_CHECK(decoder_.decode_block(block_, list) == Error::None, "our header block does not decode");
    bool regular_seen = false;
    // Once the final head is recorded, any later block on the stream is trailers. Interim heads
    // are not recorded, so the block after a 103 is still judged as a head.
    bool is_trailers = heads_.count(block_stream_) != 0;
    std::set<std::string> pseudo;
    bool informational = false;
    for (size_t i = 0; i < list.size(); ++i) {
      Field f = list[i];
      std::string_view name = f.name.view();
      if (name == ":status" && f.value.size > 0 && f.value.data[0] == '1') informational = true;
      FUZZ_CHECK(!name.empty(), "empty name sent");
      for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "upper-case name sent");
      if (name[0] == ':') {
        // Both rules share this check: in the order :method, host, :path the last one fails
        // because host set regular_seen.
        FUZZ_CHECK(!regular_seen && !is_trailers, "pseudo-header after a regular field or in trailers");
        FUZZ_CHECK(pseudo.insert(std::string(name)).second, "repeated pseudo-header sent");
      } else {
        regular_seen = true;
      }
    }
    if (!is_trailers) {
      // The three names are the minimum for a request; :authority may be present or absent.
      // CONNECT, which has other rules, is not among the methods send_head uses. A response has
      // :status and no other pseudo-header.
      if (we_are_client_) {
        FUZZ_CHECK(pseudo.count(":method") && pseudo.count(":scheme") && pseudo.count(":path"),
                   "request head without its pseudo-headers");
      } else {
        FUZZ_CHECK(pseudo.size() == 1 && pseudo.count(":status"), "response head without exactly :status");
      }
      if (!informational) heads_.insert(block_stream_);  // an interim head is followed by the final one
    }
    // The end is recorded only after the block has been checked, so a head that also ends its
    // stream counts for both sets and any DATA after it fails.
    if (block_end_stream_) ended_.insert(block_stream_);
    block_.clear();
  }

  const bool we_are_client_;
  FrameParser parser_;
  HpackDecoder decoder_{UINT64_MAX};
  Bytes buffer_;
  size_t consumed_ = 0;
  Bytes block_;
  uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  // Streams on which we sent a request head or a final response head.
  std::set<uint32_t> heads_;
  std::set<uint32_t> ended_;
  // Running totals that are not reduced when the peer grants more, which is why the PeerTracker
  // bounds are totals too.
  std::map<uint32_t, uint64_t> data_sent_;
  uint64_t total_data_sent_ = 0;
  size_t goaways_ = 0;
  size_t goaways_at_failure_ = 0;
  size_t closes_ = 0;
  bool failed_ = false;
};

// Puts one engine between the two observers. Accepted input goes to connection_ and then to peer_;
// drained output goes to output_, judged by what peer_ has seen. The driver keeps its own record
// of streams, lent bodies and the first failure, and compares the engine's answers with it.
class ConnectionDriver {
 public:
  ConnectionDriver(bool is_client, H2Options options, bool hold_input)
      : is_client_(is_client),
        hold_input_(hold_input),
        connection_(is_client, options),
        peer_(is_client),
        output_(is_client) {
    FUZZ_CHECK(connection_.valid(), "construction failed");
  }

  ~ConnectionDriver() {
    // Every body lent is handed back exactly once, at the latest now.
    connection_.release_all_owners();
    // This removes the returned bodies from lent_ and must come before the check below.
    take_back_owners();
    FUZZ_CHECK(lent_.empty(), "a lent body was never handed back");
  }

  // Hands bytes to the engine and, if it accepts them, to the tracker. After a failure the call
  // must only repeat the error, and the bytes are not tracked.
  void receive(std::span<const uint8_t> bytes) {
    // Held input is parsed in place: give the engine a buffer of our own
    // and poison it as soon as the engine lets go, so a late read shows.
    std::vector<uint8_t> previous;
    if (hold_input_ && !bytes.empty()) {  // empty input marks the end and takes nothing
      // The old buffer is moved aside and not overwritten, because the engine may still refer to
      // unparsed bytes in it while receive runs. It is poisoned only after the call has returned.
      previous.swap(held_);
      held_.assign(bytes.begin(), bytes.end());
      bytes = {held_.data(), held_.size()};
    }
    Error error = connection_.receive(bytes, hold_input_);
    std::fill(previous.begin(), previous.end(), 0xA5);
    if (failure_ != Error::None) {
      FUZZ_CHECK(error == failure_, "receive after a failure does not repeat it");
    } else if (error != Error::None) {
      // Malformed input is not reported here but by next_event; receive itself may refuse only an
      // excess of bytes.
      FUZZ_CHECK(error == Error::MessageTooLong, "receive failed other than for too much input");
      on_failure(error);
    } else {
      received_ += bytes.size();
      // bytes may refer to held_ by now, so the tracker has to copy them before the poisoning
      // below.
      peer_.add(bytes);
    }
    if (hold_input_ && !connection_.holds_input()) std::fill(held_.begin(), held_.end(), 0xA5);
  }

  // Pulls events until the engine wants more input or fails. Each event is checked before the next
  // call, while its slices are still current.
  void pull_events() {
    // The limit is four calls per byte received since the start, plus 64 for events that need no
    // new bytes: after 100 bytes, 464 calls pass and the next one fails. It turns an endless event
    // loop into a reported failure.
    size_t budget = 4 * received_ + 64;
    for (;;) {
      FUZZ_CHECK(budget-- > 0, "event pump does not make progress");
      H2Event event;
      Error error = connection_.next_event(event);
      if (error != Error::None) {
        // The failure may already be known, for instance from receive, and then next_event has to
        // report the same error.
        if (failure_ != Error::None) {
          FUZZ_CHECK(error == failure_, "a failure changed its kind");
        } else {
          FUZZ_CHECK(error == Error::ProtocolError || error == Error::FrameSizeError ||
                         error == Error::CompressionError || error == Error::FlowControlError ||
                         error == Error::EnhanceYourCalm || error == Error::MessageTooLong ||
                         error == Error::OutOfMemory || error == Error::LocalProtocol,
                     "next_event error outside the documented set");
          on_failure(error);
        }
        H2Event again;
        FUZZ_CHECK(connection_.next_event(again) == failure_, "the failure is not sticky");
        return;
      }
      // Even NeedData counts as an event here, since it would mean the engine had forgotten its
      // failure.
      FUZZ_CHECK(failure_ == Error::None, "an event after a failure");
      if (event.kind == H2EventKind::NeedData) {
        if (hold_input_ && !connection_.holds_input()) std::fill(held_.begin(), held_.end(), 0xA5);
        return;
      }
      check_event(event);
    }
  }

  // The first byte chooses everything for a client: bits 0-1 the method, bit 2 a second field, bit
  // 7 the end of the request. 0x85 gives a POST with both fields and no body. A server uses bit 7
  // only and reads two more bytes for stream and status.
  void send_head(wirl::fuzz::ControlReader& control) {
    uint8_t choice = control.byte();
    bool end_stream = (choice & 0x80) != 0;
    if (is_client_) {
      static constexpr std::string_view kMethods[4] = {"GET", "POST", "HEAD", "PUT"};
      Field fields[2] = {{slice_of("host"), slice_of("example.com")}, {slice_of("x-a"), slice_of("1")}};
      Result<uint32_t> opened =
          connection_.open_request(slice_of(kMethods[choice & 3]), slice_of("/p?q"), fields, 1 + ((choice >> 2) & 1));
      if (opened.ok()) {
        // HTTP/2 reserves odd stream identifiers for the client.
        FUZZ_CHECK(opened.value() % 2 == 1, "a client opened an even stream");
        FUZZ_CHECK(!local_streams_.count(opened.value()), "a stream id was reused");
        local_streams_.insert(opened.value());
        known_streams_.push_back(opened.value());
        // The request is ended separately by an empty final piece of body.
        if (end_stream) (void)connection_.queue_data(opened.value(), {}, true);
      } else {
        check_local_error(opened.error());
      }
    } else {
      if (requests_.empty()) return;
      uint32_t stream = requests_[control.byte() % requests_.size()];
      // Gives even codes from 100 to 598: byte 50 becomes 200, and byte 255 becomes 110 because
      // 510 wraps at 500. Interim codes are thus tried as well, also together with END_STREAM, and
      // refusal is accepted when it is one of the local errors.
      int status = 100 + (control.byte() * 2) % 500;
      Field field{slice_of("content-type"), slice_of("text/plain")};
      Error error = connection_.send_head(stream, status, &field, 1, end_stream);
      if (error != Error::None) check_local_error(error);
    }
  }

  void queue_or_reset(wirl::fuzz::ControlReader& control) {
    if (known_streams_.empty()) return;
    uint8_t choice = control.byte();
    uint32_t stream = known_streams_[control.byte() % known_streams_.size()];
    // Low bits all set mean a reset, with the upper four bits as error code: 0x8F resets with code
    // 8.
    if ((choice & 0x0F) == 0x0F) {
      Error error = connection_.reset_stream(stream, choice >> 4);
      if (error != Error::None) check_local_error(error);
      return;
    }
    // The length runs from 0 to 12319 bytes in steps of 97; choice 0x05 gives 485. An empty body
    // is a valid case too.
    Bytes body(static_cast<size_t>(choice & 0x7F) * 97, 'b');
    // Every other body is lent by reference, as the binding lends bytes objects.
    const BodyOwner owner = (choice & 0x10) != 0 ? ++last_owner_ : 0;
    bool taken = false;
    Error error = Error::None;
    if (owner != 0) {
      // The engine gets the bytes stored in the map, not the local body, which is gone when this
      // method returns. Map entries do not move when others are added or erased, so the engine's
      // pointers stay valid.
      Bytes& lent = lent_[owner];
      lent = body;
      error = connection_.queue_data(stream, lent, (choice & 0x80) != 0, owner, &taken);
      // A body that was not taken will not be handed back, so it must leave lent_ or the
      // destructor's check would fail. The taken flag decides this, not the error.
      if (!taken) lent_.erase(owner);
    } else {
      error = connection_.queue_data(stream, body, (choice & 0x80) != 0);
    }
    if (error != Error::None) {
      FUZZ_CHECK(error == Error::LocalProtocol || error == Error::MessageAlreadyEnded ||
                     error == Error::NoBodyAllowed || error == failure_ || error == Error::OutOfMemory,
                 "queue_data error outside the documented set");
    }
    // peer_ counts a grant when its bytes arrive, the engine when it handles the frame, so the
    // engine's window may be lower but not higher.
    FUZZ_CHECK(connection_.send_window() <= static_cast<int64_t>(peer_.connection_window_bound()),
               "send window above what the peer granted");
  }

  // The choice is 0 end of input, 1 close, 2 nothing, 3 consume data, 4 end with trailers. The
  // last two do nothing while no stream is known.
  void misc(wirl::fuzz::ControlReader& control) {
    uint8_t choice = control.byte() % 5;
    if (choice == 3 && !known_streams_.empty()) {
      const uint32_t stream = known_streams_[control.byte() % known_streams_.size()];
      // The amount, up to 156315, is unrelated to what was received, and the stream may have
      // ended; the call still has to succeed unless memory runs out.
      Error error = connection_.consume_data(stream, control.byte() * 613u);
      FUZZ_CHECK(error == Error::None || error == Error::OutOfMemory, "consume_data failed");
    }
    if (choice == 4 && !known_streams_.empty()) {
      const uint32_t stream = known_streams_[control.byte() % known_streams_.size()];
      static constexpr std::string_view kNames[4] = {"grpc-status", "x-checksum", "content-length", ":status"};
      const uint8_t pick = control.byte();
      const Field trailer{slice_of(kNames[pick & 3]), slice_of("0")};
      // Bit 2 of pick is the number of fields: 5 sends x-checksum, 1 sends no trailer at all. If
      // :status were let through, finish_block would fail on a pseudo-header in trailers.
      Error error = connection_.end_message(stream, &trailer, (pick >> 2) & 1);
      if (error != Error::None) {
        FUZZ_CHECK(error == Error::InvalidTrailer || error == Error::OutOfMemory || error == Error::LocalProtocol ||
                       error == Error::MessageAlreadyEnded || error == Error::NoBodyAllowed || error == failure_,
                   "end_message error outside the documented set");
      }
    }
    if (choice == 0) connection_.receive_eof();
    if (choice == 1) {
      Error error = connection_.close(error_codes::kNoError, std::nullopt);
      FUZZ_CHECK(error == Error::None || error == Error::OutOfMemory, "close failed");
      // Counted at once, before the output is drained, so the allowance is in place when the
      // GOAWAY is read back.
      output_.note_close();
    }
  }

  // The output is copied out first, because bodies handed back afterwards are overwritten and
  // freed; the checker then reads only the copy.
  void drain() {
    Bytes copy(connection_.output_size());
    connection_.drain_output(copy.data());
    take_back_owners();
    output_.add(copy, peer_);
  }

  void initiate() { FUZZ_CHECK(connection_.initiate_connection() == Error::None, "initiate_connection failed"); }

 private:
  // Both callers get here only while failure_ is None, so it keeps the first error, which later
  // calls are compared with.
  void on_failure(Error error) {
    failure_ = error;
    FUZZ_CHECK(connection_.failed(), "failed() false after a failure");
    output_.note_failure();
  }

  // Bodies the engine no longer uses: known, handed back once, poisoned.
  void take_back_owners() {
    for (BodyOwner owner : connection_.released_owners()) {
      auto lent = lent_.find(owner);
      FUZZ_CHECK(lent != lent_.end(), "an owner handed back twice or never lent");
      std::fill(lent->second.begin(), lent->second.end(), 0xA5);
      lent_.erase(lent);
    }
    // Must follow the loop, which walks the engine's list. Without it the next call would meet the
    // same owners again and report them as handed back twice.
    connection_.forget_released_owners();
  }

  // Checks the outcome of a call the engine may refuse. Callers pass real errors only, so the
  // comparison with failure_ can match only once the connection has failed.
  void check_local_error(Error error) {
    FUZZ_CHECK(error == Error::LocalProtocol || error == Error::InvalidField || error == Error::ConflictingAuthority ||
                   error == Error::InvalidRequestTarget || error == Error::PeerStreamLimit ||
                   error == Error::OutOfMemory || error == Error::MessageAlreadyEnded ||
                   error == Error::HeadAlreadySent || error == Error::NoBodyAllowed || error == failure_,
               "local call failed outside the documented set");
  }

  static void check_fields(const Field* fields, size_t count) {
    FUZZ_CHECK(count == 0 || fields != nullptr, "fields missing");
    for (size_t i = 0; i < count; ++i) {
      const Field& f = fields[i];
      wirl::fuzz::touch(f.name.data, f.name.size);
      wirl::fuzz::touch(f.value.data, f.value.size);
      // The size is tested first, so an empty name is reported without reading its first byte.
      FUZZ_CHECK(f.name.size > 0 && f.name.data[0] != ':', "a pseudo-header or empty name delivered");
      for (size_t j = 0; j < f.name.size; ++j)
        FUZZ_CHECK(!(f.name.data[j] >= 'A' && f.name.data[j] <= 'Z'), "upper-case name delivered");
      for (size_t j = 0; j < f.value.size; ++j) {
        uint8_t c = f.value.data[j];
        FUZZ_CHECK(c != 0 && c != '\r' && c != '\n', "NUL, CR or LF delivered in a value");
      }
    }
  }

  // Compares each event with the role and with what was delivered on the stream before. heads_ and
  // ended_ here describe the peer's messages, while those in OutputChecker describe ours.
  void check_event(const H2Event& event) {
    uint32_t id = event.stream_id;
    switch (event.kind) {
      case H2EventKind::Request:
        FUZZ_CHECK(!is_client_, "a client received a Request");
        FUZZ_CHECK(id % 2 == 1 && !heads_.count(id), "Request on an even or already opened stream");
        wirl::fuzz::touch(event.method.data, event.method.size);
        wirl::fuzz::touch(event.target.data, event.target.size);
        wirl::fuzz::touch(event.path.data, event.path.size);
        wirl::fuzz::touch(event.query.data, event.query.size);
        FUZZ_CHECK(event.method.size > 0 && event.target.size > 0, "Request without method or target");
        check_fields(event.fields, event.field_count);
        heads_.insert(id);
        requests_.push_back(id);
        known_streams_.push_back(id);
        // A request that ends with its head is complete, so neither Data nor EndOfMessage may
        // follow.
        if (event.end_stream) ended_.insert(id);
        break;
      case H2EventKind::Response:
        FUZZ_CHECK(is_client_, "a server received a Response");
        FUZZ_CHECK(local_streams_.count(id), "Response on a stream we did not open");
        FUZZ_CHECK(event.status >= 100 && event.status <= 599 && event.status != 101, "Response status");
        check_fields(event.fields, event.field_count);
        // Interim responses leave the stream without a head, so several may come before the final
        // one and Data after only a 1xx fails.
        if (event.status >= 200) heads_.insert(id);
        break;
      case H2EventKind::Data:
        FUZZ_CHECK(heads_.count(id) && !ended_.count(id), "Data without a head or after the end");
        wirl::fuzz::touch(event.data.data, event.data.size);
        break;
      case H2EventKind::EndOfMessage:
        FUZZ_CHECK(heads_.count(id) && !ended_.count(id), "EndOfMessage without a head or twice");
        // The fields of this event are the trailers; a count of 0 is valid.
        check_fields(event.fields, event.field_count);
        ended_.insert(id);
        break;
      case H2EventKind::Settings:
        FUZZ_CHECK(event.settings_count == 0 || event.settings != nullptr, "Settings entries missing");
        for (size_t i = 0; i < event.settings_count; ++i) wirl::fuzz::touch(
            reinterpret_cast<const uint8_t*>(&event.settings[i]), sizeof(SettingsEntry));
        break;
      case H2EventKind::Ping:
        FUZZ_CHECK(event.data.size == 8, "Ping without 8 bytes");
        wirl::fuzz::touch(event.data.data, event.data.size);
        break;
      case H2EventKind::GoAway:
        wirl::fuzz::touch(event.data.data, event.data.size);
        FUZZ_CHECK(event.last_stream_id <= 0x7FFFFFFF, "GoAway last stream above 31 bits");
        break;
      case H2EventKind::RstStream:
        FUZZ_CHECK(id != 0, "RstStream on stream 0");
        break;
      case H2EventKind::WindowUpdate:
        // A zero increment is an error in HTTP/2, so it must not come out as an event.
        FUZZ_CHECK(event.increment > 0 && event.increment <= 0x7FFFFFFF, "WindowUpdate increment");
        break;
      case H2EventKind::NeedData:
        break;
    }
  }

  const bool is_client_;
  const bool hold_input_;
  std::vector<uint8_t> held_;
  std::map<BodyOwner, Bytes> lent_;
  BodyOwner last_owner_ = 0;
  // Declared after held_ and lent_ and therefore destroyed before them, so the buffers the engine
  // may point to outlive it.
  H2Connection connection_;
  PeerTracker peer_;
  OutputChecker output_;
  Error failure_ = Error::None;
  size_t received_ = 0;
  std::set<uint32_t> local_streams_;
  std::vector<uint32_t> requests_;
  // Streams stay in this list after they end or are reset, so later operations also hit finished
  // streams.
  std::vector<uint32_t> known_streams_;
  std::set<uint32_t> heads_;
  std::set<uint32_t> ended_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader control(data, size);
  uint8_t flags = control.byte();
  bool is_client = (flags & 1) != 0;
  // Two more bits of byte 0 are used here: bit 3 turns on manual flow control and bit 4 lets the
  // engine hold the input in place. 0x1D is a client with the peer's opening prepended and both of
  // these on.
  ConnectionDriver driver(is_client, H2Options{.manual_flow_control = (flags & 8) != 0}, (flags & 16) != 0);
  if (flags & 2) driver.initiate();
  if (flags & 4) {
    Bytes opening;
    if (!is_client) opening.assign(kClientPreface.begin(), kClientPreface.end());
    // An empty SETTINGS frame is just its 9-byte header: length 0, the type, no flags, stream 0. A
    // server gets the client preface in front of it.
    const uint8_t settings[9] = {0, 0, 0, static_cast<uint8_t>(FrameType::Settings), 0, 0, 0, 0, 0};
    opening.insert(opening.end(), settings, settings + 9);
    driver.receive(opening);
  }
  while (!control.empty()) {
    switch (control.byte() % 8) {
      case 0:
      case 1:
      case 2:
        driver.receive(control.take(static_cast<size_t>(control.byte()) + 1));
        break;
      case 3: driver.pull_events(); break;
      case 4: driver.send_head(control); break;
      case 5: driver.queue_or_reset(control); break;
      case 6: driver.drain(); break;
      case 7: driver.misc(control); break;
    }
  }
  // Events are pulled before the last drain so that replies queued while handling them are checked
  // too.
  driver.pull_events();
  driver.drain();
  return 0;
}
