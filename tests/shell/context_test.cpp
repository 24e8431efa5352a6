/*
 * Checks the application context that is built from two JSON files and an asset table: its
 * identity, window and updater values, the commands it admits for a window label and address, and
 * the refusal of faulty input by an exception. The fixture reads both files again and builds a new
 * context for each of its tests, which then look at ctx or ask its capability. The functions for
 * patterns, versions and saved window geometry are tested directly, without the fixture.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace shell_test {
const assets::TableData& fixture_table();
}

namespace {

// A missing file gives an empty string here; the failure then shows where the text is parsed or
// compared.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ContextTest : public ::testing::Test {
 protected:
  std::string app_json = read(APP_JSON_PATH);
  std::string capability_json = read(CAPABILITY_JSON_PATH);
  assets::AssetTable table{shell_test::fixture_table()};
  // Has to stay below the three members above: members are initialised in the order of their
  // declaration, and this one reads them all.
  shell::AppContext ctx = shell::build_context(app_json, capability_json, table);
};

TEST_F(ContextTest, ConfigurationCarriesIdentityWindowPolicyAndUpdater) {
  EXPECT_EQ(ctx.identity.product_name, "Quelmor to USB");
  EXPECT_EQ(ctx.identity.version_text, "1.4.18");
  // Folds the three parts into one number: 1 * 10000 + 4 * 100 + 18 = 10418.
  EXPECT_EQ(ctx.identity.version.major * 10000 + ctx.identity.version.minor * 100 + ctx.identity.version.patch, 10418);
  EXPECT_EQ(ctx.identity.description, "Quelmor to USB und USB Backup Tool für macOS");
  EXPECT_EQ(ctx.identity.package_name, "quelmor-usb");
  // An assertion and not an expectation, because the next line takes element 0.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quelmor to USB");
  EXPECT_EQ(main.width, 900);
  EXPECT_EQ(main.height, 900);
  EXPECT_EQ(main.min_width, 700);
  EXPECT_EQ(main.min_height, 700);
  EXPECT_TRUE(main.center);
  EXPECT_TRUE(main.drag_drop);
  // The same length as the policy constant in the asset table tests.
  EXPECT_EQ(ctx.csp.size(), 194u);
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
}

// Labels are compared as a whole and with their case, so "mainx" and "Main" get nothing that
// "main" has. A grant belongs to a label: "help" may open a dialog but may not use the updater.
TEST_F(ContextTest, GrantsByWindowLabel) {
  struct Case {
    std::string command, label;
    bool admitted;
  } cases[] = {
      {"plugin:updater|check", "main", true},
      {"plugin:updater|check", "help", false},
      {"plugin:updater|download_and_install", "help", false},
      {"plugin:dialog|open", "help", true},
      {"plugin:notification|notify", "main", true},
      {"plugin:window|inner_size", "help", true},
      {"plugin:webview|create_webview_window", "main", true},
      {"plugin:event|listen", "other", false},  // a window under any other label gets no service
      {"plugin:dialog|open", "mainx", false},
      {"plugin:dialog|open", "Main", false},
      // never granted: closing, moving, resizing windows, files, processes, clipboard, HTTP
      {"plugin:window|close", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|set_position", "main", false},
      {"plugin:fs|read_file", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:clipboard|read_text", "main", false},
      {"plugin:http|fetch", "main", false},
      // the program's own commands are not the capability's business
      {"list_disks", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctx.capability.admits(c.command, c.label), c.admitted) << c.command << " from " << c.label;
}

TEST_F(ContextTest, OpenUrlOnlyForTheFourAddressPatterns) {
  struct Case {
    std::string url;
    bool admitted;
  } cases[] = {
      {"https://example.org/x", true},
      {"http://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+49301234", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"https:/x", false},
      {"", false},
  };
  // Both windows have to give the same answer for each address.
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.capability.admits("plugin:opener|open_url", "main", c.url), c.admitted) << c.url;
    EXPECT_EQ(ctx.capability.admits("plugin:opener|open_url", "help", c.url), c.admitted) << c.url;
  }
  EXPECT_FALSE(ctx.capability.admits("plugin:opener|open_url", "main"));  // no address, no admission
  // An admitted address does not help a window whose label has no grant.
  EXPECT_FALSE(ctx.capability.admits("plugin:opener|open_url", "other", "https://example.org"));
}

// The patterns' '*' takes anything: what the default handler would take as a second
// address, a second argument or a file to attach is refused before the pattern.
TEST_F(ContextTest, OpenUrlRefusesBlanksControlsAndMailAttachments) {
  // The address is a std::string so that one row can hold a NUL. Its length of 21 is the 20
  // characters of the address plus that NUL; built from a plain literal, the text would end before
  // it and be admitted.
  struct Case {
    std::string url;
    bool admitted;
  } cases[] = {
      {"https://example.org/\nfile:///etc/passwd", false},
      {"https://example.org/\r\nx", false},
      {"https://example.org/ file:///etc/passwd", false},
      {"https://example.org/\tx", false},
      {std::string("https://example.org/\0x", 21), false},
      {"https://example.org/\x7f", false},
      {"https://example.org/\xc2\x85x", false},          // U+0085, next line
      {"https://example.org/\xc2\xa0x", false},          // U+00A0, no-break space
      {"https://example.org/\xe2\x80\xa8x", false},      // U+2028, line separator
      {"https://example.org/\xe3\x80\x80x", false},      // U+3000, ideographic space
      {"https://example.org/\x85x", false},              // a lone C1 byte, no valid UTF-8
      {"tel:+49 30 1234", false},
      {"mailto:x@example.org?attach=/etc/passwd", false},
      {"mailto:x@example.org?subject=Hallo&attach=/etc/passwd", false},
      {"mailto:x@example.org?ATTACHMENT=/etc/passwd", false},
      {"mailto:x@example.org?Attach", false},
      {"mailto:x@example.org?body=a;attach=/etc/passwd", false},
      {"mailto:x@example.org?%61ttach=/etc/passwd", false},
      {"mailto:x@example.org?%2561ttachment=/etc/passwd", false},
      {"mailto:x@example.org%3Fattach=/etc/passwd", false},
      {"mailto:x@example.org?subject=x%26attach%3D/etc/passwd", false},
      {"mailto:x@example.org?%20attach=/etc/passwd", false},
      // still admitted: plain addresses, encoded blanks, names that only look alike
      {"https://example.org/a%20b?q=%0A", true},
      {"https://example.org/?attach=/etc/passwd", true},
      {"https://example.org/dokumentation/\xc3\xa4nderungen", true},
      {"mailto:x@example.org?subject=Anhang%20attach&body=attachment", true},
      {"mailto:x@example.org?attached=1&xattach=2", true},
      {"mailto:attach@example.org", true},
      {"tel:+49-30-1234", true},
  };
  // Attachment names are recognised through repeated percent encoding: "%2561ttachment" decodes to
  // "%61ttachment" and then to "attachment". The name has to match as a whole, so "attached" and
  // "xattach" pass, and a web address may carry an attach parameter.
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.capability.admits("plugin:opener|open_url", "main", c.url), c.admitted) << c.url;
    // The check of the address by itself has to reach the same verdict as the capability, since
    // each row already fits one of the admitted patterns.
    EXPECT_EQ(shell::address_is_plain(c.url), c.admitted) << c.url;
  }
}

TEST(Glob, StarMatchesAnyRun) {
  // A star also matches an empty run.
  EXPECT_TRUE(shell::glob_match("https://*", "https://"));
  EXPECT_TRUE(shell::glob_match("*", ""));
  EXPECT_TRUE(shell::glob_match("a*b*c", "aXXbYYc"));
  // The text after the last star has to end the input: "aXXbYY" has no final "c".
  EXPECT_FALSE(shell::glob_match("a*b*c", "aXXbYY"));
  // Without a star the whole text has to be equal; a common beginning is not enough.
  EXPECT_FALSE(shell::glob_match("main", "main2"));
  EXPECT_TRUE(shell::glob_match("win-*", "win-7"));
}

// Exactly three numbers are accepted. A zero may stand alone, as in "0.0.0", but may not lead
// another digit, as in "01.4.18".
TEST(Version, SemanticVersionsOnly) {
  EXPECT_TRUE(shell::parse_version("1.4.18"));
  EXPECT_TRUE(shell::parse_version("0.0.0"));
  for (auto bad : {"1.4", "1.4.18.1", "01.4.18", "1.4.x", "", "v1.4.18", "1..18"})
    EXPECT_FALSE(shell::parse_version(bad)) << bad;
}

TEST_F(ContextTest, AConstantThatDoesNotParseFailsTheBuild) {
  // Returns a changed copy and leaves app_json alone, so each case below has a single fault. The
  // text in `from` has to occur in the file exactly as spelled, including the blank after the
  // colon, and the first occurrence is replaced.
  auto with = [&](std::string from, std::string to) {
    std::string text = app_json;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  EXPECT_THROW(shell::build_context(with("\"1.4.18\"", "\"1.4\""), capability_json, table), std::exception);
  EXPECT_THROW(shell::build_context(with("\"label\": \"main\"", "\"label\": \"ma*n\""), capability_json, table),
               std::exception);
  // Valid JSON of the wrong type fails as well, not just text that cannot be parsed like the "{"
  // below.
  EXPECT_THROW(shell::build_context(app_json, "{\"grants\": 3}", table), std::exception);
  EXPECT_THROW(shell::build_context("{", capability_json, table), std::exception);
}

// Size and position are judged separately, so a rejected size still leaves the position in use and
// the reverse. Both sides of the size need at least 700: 1200 x 699 is dropped, 700 x 700 is kept.
// For the position, x = -1999 and 4999 pass while -2000 and 5000 do not; y = -199 and 2999 pass
// while -200 and 3000 do not.
TEST(Geometry, SavedStateIsAppliedWithinTheLimits) {
  using window_state::WindowState;
  using P = std::pair<double, double>;
  // The rows give a saved state as width, height, x, y. The last row uses the extremes of the
  // integer types: the size has no upper limit there, and a double holds 4294967295 exactly.
  struct Case {
    std::optional<WindowState> saved;
    std::optional<P> size, position;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {WindowState{1200, 699, 100, 50}, std::nullopt, P{100, 50}},
      {WindowState{699, 1200, 100, 50}, std::nullopt, P{100, 50}},
      {WindowState{1200, 800, -2000, 0}, P{1200, 800}, std::nullopt},
      {WindowState{1200, 800, 5000, 0}, P{1200, 800}, std::nullopt},
      {WindowState{700, 700, -1999, -199}, P{700, 700}, P{-1999, -199}},
      {WindowState{700, 700, 4999, 2999}, P{700, 700}, P{4999, 2999}},
      {WindowState{800, 800, 0, 3000}, P{800, 800}, std::nullopt},
      {WindowState{800, 800, 0, -200}, P{800, 800}, std::nullopt},
      {WindowState{0, 0, 10, 20}, std::nullopt, P{10, 20}},
      {WindowState{4294967295u, 4294967295u, -2147483647 - 1, 2147483647}, P{4294967295.0, 4294967295.0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = shell::geometry_to_apply(c.saved);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.position, c.position);
  }
}

// The fallback to the main page needs an entry for that page, so with an empty table even "/" has
// no answer.
TEST(AssetTables, AnEmptyTableAnswersWithAnError) {
  static const assets::TableData empty{};
  assets::AssetTable table(empty);
  EXPECT_FALSE(table.serve("/", "default-src 'self'"));
  EXPECT_FALSE(table.get("/index.html"));
}

}  // namespace
