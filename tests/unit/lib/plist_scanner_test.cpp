/*
 * Checks a scanner that reads property lists line by line: it looks for the line of a key and
 * takes the value from the line after it. When that line holds no fitting element, the walk goes
 * on to the next line with the same key, so a later one can still supply the value. Strings pass
 * through the XML text decoder on their way out. The tests run the bool, integer and string
 * extractors over the same texts, which also shows what each does with elements meant for another.
 */
#include "plist_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plist_scanner;

namespace {

// Puts a carriage return before each line feed. The input must use plain LF, or its carriage
// returns would be doubled.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A fragment of diskutil's "info -plist" output, one element per line.
constexpr std::string_view INFO = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Internal</key>
	<false/>
	<key>MediaName</key>
	<string>SanDisk &amp; Co Ultra</string>
	<key>TotalSize</key>
	<integer>512</integer>
	<key>Size</key> <integer>99</integer>
</dict>
</plist>
)";

}  // namespace

TEST(PlistScanner, ValuesComeFromTheLineAfterTheKeyOnlyWithLfOrCrLf) {
  // The same expectations must hold for both line endings, so a carriage return may neither hide a
  // key nor end up in a value.
  for (const std::string& text : {std::string(INFO), crlf(INFO)}) {
    SCOPED_TRACE(text.find('\r') == std::string::npos ? "LF" : "CR LF");
    // A false that was found and a missing key are different answers: the first is an optional
    // holding false, the second an empty one.
    EXPECT_EQ(extract_plist_bool(text, "Internal"), false);
    EXPECT_EQ(extract_plist_bool(text, "RemovableMedia"), std::nullopt);
    EXPECT_EQ(extract_plist_value(text, "TotalSize"), 512u);
    // The whole tag is matched: "Size" is not found inside "<key>TotalSize</key>",
    // and its own value sits on the key's line, which does not count.
    EXPECT_EQ(extract_plist_value(text, "Size"), std::nullopt);
    // diskutil writes "&" as an entity; the value is the drive's real name.
    EXPECT_EQ(extract_plist_string(text, "MediaName"), "SanDisk & Co Ultra");
    // The key line itself is not a value line for another type either.
    EXPECT_EQ(extract_plist_string(text, "TotalSize"), std::nullopt);
  }
}

// Named entities and numeric ones in decimal or with a small x are decoded: 228 and hex E4 both
// give ä. A capital X, the code point 0, surrogates such as D800 and values above 10FFFF are no
// valid references here, so their text stays as written instead of being dropped.
TEST(PlistScanner, StringValuesAreDecodedAsXmlText) {
  struct Case {
    const char* escaped;
    const char* decoded;
  } cases[] = {
      {"Kingston &amp; Co", "Kingston & Co"},
      {"A&amp;B", "A&B"},
      {"&lt;x&gt; &quot;y&quot; &apos;z&apos;", "<x> \"y\" 'z'"},
      {"&amp;lt;", "&lt;"},  // decoded once, never twice
      {"&#228;&#xE4;&#XE4;&#x1F525;", "ää&#XE4;🔥"},
      // not entities: kept as written
      {"a & b", "a & b"},
      {"&unknown; &amp", "&unknown; &amp"},
      {"&#0;&#xD800;&#x110000;&#;&#x;&#12a;", "&#0;&#xD800;&#x110000;&#;&#x;&#12a;"},
  };
  for (const auto& c : cases) {
    // Each case goes through the decoder alone and then through both string extractors, so the
    // test also fails if one of them skips decoding or does it twice.
    EXPECT_EQ(plist_scanner::decode_xml_text(c.escaped), c.decoded) << c.escaped;
    std::string plist = std::string("<key>VolumeName</key>\n<string>") + c.escaped + "</string>\n";
    EXPECT_EQ(extract_plist_string(plist, "VolumeName"), c.decoded) << c.escaped;
    EXPECT_EQ(plist_scanner::extract_plist_strings(plist, "VolumeName"), std::vector<std::string>{c.decoded});
  }
}

// Empty braces in a row mean that no value is expected from that extractor. Each row is read by
// all four, so a text aimed at one rule also fixes what the others return for it.
TEST(PlistScanner, EdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    // The line must hold the element alone, apart from white space around it, and that includes
    // Unicode blanks such as the no-break space. With the key in front on the same line there is
    // no value.
    std::optional<bool> boolean;
    // 18446744073709551615 still fits, and one more gives no value instead of wrapping. An integer
    // element with bad content ends the search, so -1 hides a later 7, while a line with another
    // element lets the search go on to a later 5.
    std::optional<uint64_t> integer;
    // The first string that is not empty: an empty one is passed over, so a later "USB" is
    // returned.
    std::optional<std::string> string;
    // Every string that is not empty, in text order; without a match the list is empty, not an
    // error.
    std::vector<std::string> strings;
  } cases[] = {
      {"negative integer ends the walk before a later valid one",
       "<key>K</key>\n<integer>-1</integer>\n<key>K</key>\n<integer>7</integer>\n", "K", {}, {}, {}, {}},
      {"unparsable integer is no value", "<key>K</key>\n<integer>1 2</integer>\n", "K", {}, {}, {}, {}},
      {"empty integer", "<key>K</key>\n<integer></integer>\n", "K", {}, {}, {}, {}},
      {"plus sign", "<key>K</key>\n<integer>+12</integer>\n", "K", {}, 12, {}, {}},
      {"lone plus", "<key>K</key>\n<integer>+</integer>\n", "K", {}, {}, {}, {}},
      {"largest u64", "<key>K</key>\n<integer>18446744073709551615</integer>\n", "K", {}, UINT64_MAX, {}, {}},
      {"above u64", "<key>K</key>\n<integer>18446744073709551616</integer>\n", "K", {}, {}, {}, {}},
      {"a line without integer tags does not end the walk",
       "<key>K</key>\n<string>x</string>\n<key>K</key>\n<integer>5</integer>\n", "K", {}, 5, "x", {"x"}},
      {"empty string is skipped, later key supplies the value",
       "<key>K</key>\n<string></string>\n<key>K</key>\n<string>USB</string>\n", "K", {}, {}, "USB", {"USB"}},
      {"all strings in text order",
       "<key>K</key>\n<string>a</string>\n<key>K</key>\n<string>b</string>\n", "K", {}, {}, "a", {"a", "b"}},
      {"key and value on one line", "<key>K</key><string>x</string>\n<key>K</key><true/>\n", "K", {}, {}, {}, {}},
      {"two key lines in a row arm the walk", "<key>K</key>\n<key>K</key>\n<string>v</string>\n", "K", {}, {}, "v", {"v"}},
      {"closing tag before opening tag",
       "<key>K</key>\n</string>x<string>\n<key>K</key>\n<string>y</string>\n", "K", {}, {}, "y", {"y"}},
      {"key on the last line", "<string>a</string>\n<key>K</key>", "K", {}, {}, {}, {}},
      {"blanks around true", "<key>K</key>\n   <true/>  \n", "K", true, {}, {}, {}},
      {"unicode white space around false", "<key>K</key>\n\xC2\xA0\t<false/>\xE2\x80\x83\n", "K", false, {}, {}, {}},
      {"opening true tag without slash", "<key>K</key>\n<true>\n", "K", true, {}, {}, {}},
      {"other element is no boolean, walk goes on",
       "<key>K</key>\n<string>true</string>\n<key>K</key>\n<false/>\n", "K", false, {}, "true", {"true"}},
      {"last line keeps its carriage return", "<key>K</key>\r\n<string>a</string>\r", "K", {}, {}, "a", {"a"}},
      {"missing key", std::string(INFO), "Nope", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_plist_bool(c.text, c.key), c.boolean);
    EXPECT_EQ(extract_plist_value(c.text, c.key), c.integer);
    EXPECT_EQ(extract_plist_string(c.text, c.key), c.string);
    EXPECT_EQ(extract_plist_strings(c.text, c.key), c.strings);
  }
}
