/*
 * Rewrites text one sequence at a time. At each position it measures the valid UTF-8 sequence
 * there and keeps it when the caller's predicate accepts it; otherwise it writes the bytes as
 * \xHH. A byte that starts no valid sequence is escaped alone, and the scan moves one byte on, so
 * one bad byte never swallows the bytes after it. ValidUtf8Text accepts every valid sequence.
 * TerminalText also rejects C0, DEL and C1 controls, except line feed and tab under kKept.
 */
#include "PrintableText.h"

#include <cstdint>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0.
size_t sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length check comes first, so no byte past the end is read: a lone lead byte at the end,
  // such as C3, returns 0 and is escaped by itself.
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

void escape(std::string& out, uint8_t byte) {
  char text[5];
  snprintf(text, sizeof text, "\\x%02X", byte);
  out += text;
}

bool is_control(std::string_view sequence, TextLayout layout) {
  const uint8_t first = static_cast<uint8_t>(sequence[0]);
  if (sequence.size() == 1) {
    if (layout == TextLayout::kKept && (first == '\n' || first == '\t')) return false;
    return first < 0x20 || first == 0x7F;
  }
  // Only a two-byte sequence can be a C1 control, because those run from C2 80 to C2 9F; C2 A0 and
  // above are kept.
  return first == 0xC2 && static_cast<uint8_t>(sequence[1]) < 0xA0;  // C1: U+0080 to U+009F
}

template <typename Keep>
std::string filtered(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = sequence_length(text, at);
    // On a length of 0 a one-byte view is taken, so the loop always advances.
    const std::string_view sequence = text.substr(at, length ? length : 1);
    if (length && keep(sequence))
      out += sequence;
    else
      for (char byte : sequence) escape(out, static_cast<uint8_t>(byte));
    at += sequence.size();
  }
  return out;
}

}  // namespace

std::string ValidUtf8Text(std::string_view text) {
  return filtered(text, [](std::string_view) { return true; });
}

std::string TerminalText(std::string_view text, TextLayout layout) {
  return filtered(text, [layout](std::string_view sequence) { return !is_control(sequence, layout); });
}
