/*
 * Four extractors share one line walker and differ in the callback they hand it: the callback
 * examines a value line, stores what it finds in a local result and returns true to end the walk.
 * Element text is cut out as a view into the caller's buffer, and string values are then copied
 * while their XML references are decoded, so no result points into the input. Nothing is kept
 * between calls; every extraction starts again at the top of the text.
 */
#include "plist_scanner.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace plist_scanner {
namespace {

// Calls `on_value_line` for each line whose previous line holds the key tag, until it
// returns true. Lines end at "\n", which takes one "\r" before it along; a final line
// without "\n" keeps its "\r".
template <class F>
void walk(std::string_view plist, std::string_view key, F on_value_line) {
  // The tag is matched whole, so the key Size does not match a line naming TotalSize. The key goes
  // in as given, without XML escaping.
  const std::string tag = fmt::format("<key>{}</key>", key);
  bool key_seen = false;
  while (!plist.empty()) {
    size_t end = plist.find('\n');
    // With no line end left, end is npos and substr takes the whole remainder as the last line.
    std::string_view line = plist.substr(0, end);
    if (end == std::string_view::npos) {
      plist = {};
    } else {
      plist.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // The flag still describes the previous line here. Were it updated first, a key line would be
    // handed over as its own value line.
    if (key_seen && on_value_line(line)) return;
    // Recomputed for every line, so a blank line between key and value disarms the walk.
    key_seen = line.find(tag) != std::string_view::npos;
  }
}

// The text between the first opening and the first closing tag; nothing when either
// is missing or the closing tag starts inside or before the opening one.
std::optional<std::string_view> element_text(std::string_view line, std::string_view open, std::string_view close) {
  size_t a = line.find(open);
  size_t b = line.find(close);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  size_t start = a + open.size();
  // Without this test b - start would wrap around to a huge length and substr would return the
  // rest of the line. When b equals start the element is empty, which gives an empty view and not
  // nothing.
  if (b < start) return std::nullopt;
  return line.substr(start, b - start);
}

// Length of the Unicode white-space character that `s` begins (or, with
// `at_end`, ends) with; 0 when it is none.
size_t white_space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view MULTI[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  // The range runs from tab (9) to carriage return (13). Bytes of multi-byte characters fall
  // outside it whether char is signed or not.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Whole sequences are compared, because a single byte may also occur inside other characters.
  for (auto w : MULTI)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// Each pass drops one character. Text made up of white space alone ends as an empty view, for
// which the length is 0, so both loops stop.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// The character of a "#…" or "#x…" reference body; none unless it names a valid
// scalar value other than NUL.
std::optional<uint32_t> reference_value(std::string_view body) {
  // Also refuses the empty body that decode_xml_text passes when no semicolon follows.
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Eight digits keep the sum within 32 bits, at most 0xFFFFFFFF in hexadecimal. Leading zeros
  // count towards the eight.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    // For "#x41" the value goes from 4 to 4 * 16 + 1 = 65, the letter A.
    value = value * (hex ? 16 : 10) + d;
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

// Checks no range itself and relies on callers passing a valid scalar value. The first byte
// carries the length mark and the top bits, each further byte six more: 0xE4 gives 0xC0 | 3 =
// 0xC3, then 0x80 | 0x24 = 0xA4.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string decode_xml_text(std::string_view text) {
  static constexpr std::pair<std::string_view, char> NAMED[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  // A decoded character takes fewer bytes than its reference, so the output fits in the size of
  // the input.
  out.reserve(text.size());
  while (!text.empty()) {
    size_t amp = text.find('&');
    out += text.substr(0, amp);
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp);
    size_t semi = text.find(';');
    // The text starts with the ampersand here, so semi is at least 1 when found and the
    // subtraction cannot wrap.
    std::string_view body = semi == std::string_view::npos ? std::string_view() : text.substr(1, semi - 1);
    std::optional<uint32_t> decoded;
    for (auto [name, c] : NAMED)
      if (body == name) decoded = static_cast<uint8_t>(c);
    if (!decoded) decoded = reference_value(body);
    if (decoded) {
      append_utf8(out, *decoded);
      text.remove_prefix(semi + 1);
    } else {
      // Just the ampersand is passed over, so a reference further on is still found: in "R&D
      // &#65;" the first body is "D &#65", which is unknown, and the next round decodes the A.
      out += '&';
      text.remove_prefix(1);
    }
  }
  return out;
}

std::optional<bool> extract_plist_bool(std::string_view plist, std::string_view key) {
  std::optional<bool> result;
  walk(plist, key, [&](std::string_view line) {
    line = trim_unicode(line);
    // A prefix test accepts the tag with or without a blank before its slash, but needs the line
    // trimmed first. A line with neither tag lets the walk go on to the next occurrence of the
    // key.
    if (line.starts_with("<true")) result = true;
    else if (line.starts_with("<false")) result = false;
    return result.has_value();
  });
  return result;
}

std::optional<uint64_t> extract_plist_value(std::string_view plist, std::string_view key) {
  std::optional<uint64_t> result;
  walk(plist, key, [&](std::string_view line) {
    auto text = element_text(line, "<integer>", "</integer>");
    if (!text) return false;
    result = text::parse_u64(*text);
    return true;  // even an unparsable number ends the walk
  });
  return result;
}

std::optional<std::string> extract_plist_string(std::string_view plist, std::string_view key) {
  std::optional<std::string> result;
  walk(plist, key, [&](std::string_view line) {
    auto text = element_text(line, "<string>", "</string>");
    // An empty element does not end the walk, so a later occurrence of the key can still supply
    // the value.
    if (!text || text->empty()) return false;
    result = decode_xml_text(*text);
    return true;
  });
  return result;
}

std::vector<std::string> extract_plist_strings(std::string_view plist, std::string_view key) {
  std::vector<std::string> result;
  walk(plist, key, [&](std::string_view line) {
    auto text = element_text(line, "<string>", "</string>");
    if (text && !text->empty()) result.push_back(decode_xml_text(*text));
    // Returning false keeps the walk going to the end of the text, which collects the values of
    // repeated keys.
    return false;
  });
  return result;
}

}  // namespace plist_scanner
