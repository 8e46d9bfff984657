// HTTP/2 SETTINGS (RFC 9113 §6.5): the identifiers, the record of one side's
// six settings, and the parser that applies a SETTINGS payload to that record.
// Used for received SETTINGS frames and for the HTTP2-Settings upgrade value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace wirl::h2 {

// Setting identifiers (RFC 9113 §6.5.2). Others are ignored on receipt.
namespace setting_ids {
inline constexpr uint16_t kHeaderTableSize = 0x1;
inline constexpr uint16_t kEnablePush = 0x2;
inline constexpr uint16_t kMaxConcurrentStreams = 0x3;
inline constexpr uint16_t kInitialWindowSize = 0x4;
inline constexpr uint16_t kMaxFrameSize = 0x5;
inline constexpr uint16_t kMaxHeaderListSize = 0x6;
}  // namespace setting_ids

inline constexpr size_t kSettingsEntrySize = 6;
// Largest flow-control window (RFC 9113 §6.9.1).
inline constexpr uint32_t kMaxWindowSize = 0x7FFFFFFF;

// One side's settings, starting at the protocol's initial values.
struct H2Settings {
  uint32_t header_table_size = 4096;
  std::optional<uint32_t> max_concurrent_streams;  // absent: unlimited
  int32_t initial_window_size = 65535;
  uint32_t max_frame_size = 16384;
  std::optional<uint32_t> max_header_list_size;  // absent: unlimited
  bool enable_push = true;
};

// One (identifier, value) entry of a SETTINGS payload.
struct SettingsEntry {
  uint16_t id = 0;
  uint32_t value = 0;
};

// Number of entries in a SETTINGS payload whose length is a multiple of 6.
inline size_t settings_entry_count(std::span<const uint8_t> payload) { return payload.size() / kSettingsEntrySize; }

// The entry at `index` (< settings_entry_count), unknown identifiers included;
// the connection lists them all in its Settings event.
SettingsEntry read_settings_entry(std::span<const uint8_t> payload, size_t index);

// The outcome of applying a SETTINGS payload.
struct SettingsChange {
  // Set when the payload carried INITIAL_WINDOW_SIZE and the final value
  // differs from the one before the payload; the delta (new - old) is to be
  // added to every open stream's send window (RFC 9113 §6.9.2).
  bool initial_window_changed = false;
  int64_t initial_window_delta = 0;
};

// Applies the entries of `payload` to `settings` in order, so a later entry for
// an identifier overrides an earlier one. Errors (entries before the faulty one
// stay applied):
//   FrameSizeError     the length is not a multiple of 6;
//   ProtocolViolation  ENABLE_PUSH other than 0 or 1, or MAX_FRAME_SIZE outside
//                      16384..16777215;
//   FlowControlError   INITIAL_WINDOW_SIZE above 2^31 - 1.
Result<SettingsChange> apply_settings_payload(std::span<const uint8_t> payload, H2Settings& settings);

// Writes one entry (6 bytes) at `out`.
void write_settings_entry(uint8_t* out, SettingsEntry entry);

}  // namespace wirl::h2
