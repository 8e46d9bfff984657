// Applying received SETTINGS payloads to the peer's settings record.
#include "h2/settings.h"

#include "h2/frame.h"

namespace wirl::h2 {

SettingsEntry read_settings_entry(std::span<const uint8_t> payload, size_t index) {
  // No bounds check here: `index` must be below settings_entry_count. Index 2, for example, reads
  // the identifier at bytes 12-13 and the value at 14-17.
  const uint8_t* entry = payload.data() + index * kSettingsEntrySize;
  return {read_u16(entry), read_u32(entry + 2)};
}

void write_settings_entry(uint8_t* out, SettingsEntry entry) {
  // Big-endian, as read_settings_entry expects: identifier 4 with value 65535 becomes 00 04 00 00
  // FF FF.
  out[0] = static_cast<uint8_t>(entry.id >> 8);
  out[1] = static_cast<uint8_t>(entry.id);
  out[2] = static_cast<uint8_t>(entry.value >> 24);
  out[3] = static_cast<uint8_t>(entry.value >> 16);
  out[4] = static_cast<uint8_t>(entry.value >> 8);
  out[5] = static_cast<uint8_t>(entry.value);
}

Result<SettingsChange> apply_settings_payload(std::span<const uint8_t> payload, H2Settings& settings) {
  // Tested before the loop, so a bad length leaves `settings` untouched, unlike the errors inside
  // it.
  if (payload.size() % kSettingsEntrySize != 0) return Error::FrameSizeError;
  // Saved before any entry applies, so repeated entries yield one net delta: 65535, then 100, then
  // 70000 reports 4465.
  const int32_t window_before = settings.initial_window_size;
  bool saw_initial_window = false;
  const size_t count = settings_entry_count(payload);
  for (size_t i = 0; i < count; ++i) {
    const SettingsEntry entry = read_settings_entry(payload, i);
    switch (entry.id) {
      case setting_ids::kHeaderTableSize:
        settings.header_table_size = entry.value;
        break;
      case setting_ids::kEnablePush:
        // RFC 9113 §6.5.2: any value other than 0 or 1 is a PROTOCOL_ERROR.
        if (entry.value > 1) return Error::ProtocolViolation;
        settings.enable_push = entry.value == 1;
        break;
      case setting_ids::kMaxConcurrentStreams:
        // A value of 0 is stored as a present limit, distinct from absent: open_request then
        // refuses every new stream.
        settings.max_concurrent_streams = entry.value;
        break;
      case setting_ids::kInitialWindowSize:
        // RFC 9113 §6.5.2: a window above 2^31 - 1 is a FLOW_CONTROL_ERROR.
        if (entry.value > kMaxWindowSize) return Error::FlowControlError;
        // The check above keeps the value within int32_t, so the cast cannot turn it negative.
        settings.initial_window_size = static_cast<int32_t>(entry.value);
        saw_initial_window = true;
        break;
      case setting_ids::kMaxFrameSize:
        // RFC 9113 §6.5.2: between the initial 16384 and the 24-bit maximum.
        if (entry.value < kDefaultMaxFrameSize || entry.value > kMaxFramePayloadLength)
          return Error::ProtocolViolation;
        settings.max_frame_size = entry.value;
        break;
      case setting_ids::kMaxHeaderListSize:
        settings.max_header_list_size = entry.value;
        break;
      default:
        // RFC 9113 §6.5.2: unknown settings must be ignored.
        break;
    }
  }
  SettingsChange change;
  // Repeating the current value reports no change, leaving stream windows alone.
  if (saw_initial_window && settings.initial_window_size != window_before) {
    change.initial_window_changed = true;
    // Negative when the window shrinks: 65535 to 16384 gives -49151.
    change.initial_window_delta = int64_t{settings.initial_window_size} - window_before;
  }
  return change;
}

}  // namespace wirl::h2
