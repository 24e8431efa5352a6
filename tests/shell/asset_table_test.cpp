/*
 * Checks how an asset table answers page requests: which file a request path resolves to, the
 * media type it gets, the policy text sent along with a page, and the settings filled into the
 * help page. The tests build an AssetTable over one of the three tables declared below, call serve
 * with POLICY and take the returned policy apart with directive and nonces. Bodies are compared
 * with the source files read from disk, so a change to the lookup or to the rewriting of a page
 * shows up here.
 */
#include "asset_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace shell_test {
const assets::TableData& fixture_table();  // tests/shell/fixture_assets
const assets::TableData& app_table();      // src/
const assets::TableData& hostile_settings_table();  // src/, every page setting <b title="x">&'</b>
}

namespace {

// The two adjacent literals join without a separator, so the blank after "asset:" belongs to the
// value. A later test expects exactly 194 characters.
const std::string POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
    "https://asset.localhost; font-src 'self' data:; connect-src 'self' ipc: https://ipc.localhost";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so a wrong path appears as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_source(const std::string& relative) { return read_file(std::string(FIXTURE_DIR) + "/" + relative); }

// The sources of one directive of a policy text.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream parts(policy);
  std::string part;
  // Splits at ';' and then at blanks, so the blank that follows each ';' disappears. An absent
  // directive gives an empty list, just like one without sources.
  while (std::getline(parts, part, ';')) {
    std::istringstream words(part);
    std::string first, word;
    words >> first;
    // Compares the whole first word: "script-src-elem" is not taken for "script-src".
    if (first != name) continue;
    while (words >> word) out.push_back(word);
  }
  return out;
}

// Looks in style-src alone and returns the sources with their quotes, as in 'nonce-123'.
std::vector<std::string> nonces(const std::string& policy) {
  std::vector<std::string> out;
  for (const auto& s : directive(policy, "style-src"))
    if (s.starts_with("'nonce-")) out.push_back(s);
  return out;
}

class AssetTableTest : public ::testing::Test {
 protected:
  assets::AssetTable table{shell_test::fixture_table()};
};

TEST_F(AssetTableTest, RequestsFallBackToTheMainPageAndDropTheQuery) {
  struct Case {
    std::string request, served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},  // the bare origin
      {"/index.html", "/index.html"},
      {"/help", "/help.html"},
      {"/help.html?lang=en", "/help.html"},
      {"/styles.css?v=x", "/styles.css"},
      {"/i18n/fr.json", "/index.html"},  // a missing language table gives markup, not JSON
      {"/no/such/thing", "/index.html"},
      {"/i18n/de.json#top", "/i18n/de.json"},
  };
  for (const auto& c : cases) {
    auto r = table.serve(c.request, POLICY);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
    // Drops the leading slash, because read_source puts its own between the folder and the name.
    std::string source = c.served.substr(1);
    EXPECT_EQ(r->body.find("__STYLE_NONCE__"), std::string::npos);
    // The help page is left out because its nonce placeholder is replaced on serving, so its body
    // differs from the source.
    if (c.served != "/help.html") {
      EXPECT_EQ(r->body, read_source(source)) << c.request;
    }
  }
}

// The last row shows that the type comes from the file served and not from the request:
// "/i18n/xx.json" falls back to the main page and is therefore text/html.
TEST_F(AssetTableTest, MediaTypesFollowTheServedFile) {
  struct Case {
    std::string request, mime;
  } cases[] = {
      {"/", "text/html"},           {"/main.js", "text/javascript"},      {"/lib.mjs", "text/javascript"},
      {"/styles.css", "text/css"},  {"/i18n/de.json", "application/json"}, {"/assets/dot.svg", "image/svg+xml"},
      {"/i18n/xx.json", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = table.serve(c.request, POLICY);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->mime, c.mime) << c.request;
  }
}

TEST_F(AssetTableTest, OnlyPagesCarryAPolicy) {
  EXPECT_TRUE(table.serve("/", POLICY)->csp);
  for (auto request : {"/main.js", "/styles.css", "/i18n/de.json"}) EXPECT_FALSE(table.serve(request, POLICY)->csp);
}

TEST(AssetTables, ThePagePolicyHoldsTheKnownHashOfEveryFixtureScript) {
  // SHA-256 of the fixture files' bytes, base64 (served unchanged, see above).
  const std::set<std::string> known = {
      "'sha256-9+9KP4rqJ1dtZmLDSkZe6wAi3aKkw7mq3kTRIZYKoQ4='",  // main.js
      "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='",  // lib.mjs
      "'sha256-XxxoRV5jGQigpZ+YucvWuYmYi/NpccYU8VQZXs4GMpk='",  // help.js
      "'sha256-zFxPStI/YJK0Ti65EY0bWFs0SvgxS/PHMLD4YUzYO/I='",  // i18n.js
  };
  assets::AssetTable table(shell_test::fixture_table());
  auto page = table.serve("/", POLICY);
  ASSERT_TRUE(page);
  auto script_src = directive(*page->csp, "script-src");
  ASSERT_FALSE(script_src.empty());
  EXPECT_EQ(script_src.front(), "'self'");
  // A set ignores order and swallows duplicates; the size check after it catches a hash listed
  // twice.
  EXPECT_EQ(std::set<std::string>(script_src.begin() + 1, script_src.end()), known);
  EXPECT_EQ(script_src.size(), known.size() + 1);
}

TEST(AssetTables, TheAppPagePolicyHoldsOneHashPerScript) {
  assets::AssetTable table(shell_test::app_table());
  auto page = table.serve("/", POLICY);
  ASSERT_TRUE(page);
  auto script_src = directive(*page->csp, "script-src");
  // Counts the scripts in the table instead of naming their hashes, so editing an application
  // script does not break this test.
  size_t scripts = 0;
  for (const auto& path : table.paths())
    if (path.ends_with(".js") || path.ends_with(".mjs")) ++scripts;
  // 'self' plus one SHA-256 (44 base64 characters) per script, nothing else.
  ASSERT_EQ(script_src.size(), scripts + 1);
  EXPECT_EQ(script_src.front(), "'self'");
  // A 32-byte digest takes 43 base64 characters and one '=' of padding, which is the shape the
  // pattern asks for.
  for (size_t i = 1; i < script_src.size(); ++i)
    EXPECT_TRUE(std::regex_match(script_src[i], std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << script_src[i];
}

TEST_F(AssetTableTest, APageWithTheNoncePlaceholderGetsAFreshNonceOnEveryLoad) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto r = table.serve("/help", POLICY);
    ASSERT_TRUE(r);
    auto found = nonces(*r->csp);
    ASSERT_EQ(found.size(), 1u);
    // The match refers into r->body, so r has to live as long as m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->body, m, std::regex("<style nonce=\"([0-9]+)\">")));
    // The browser applies the inline style only if the number in the page and the one in the
    // policy agree.
    EXPECT_EQ(found[0], "'nonce-" + m[1].str() + "'");
    seen.insert(found[0]);
  }
  // The set collapses repeats, so five entries mean five different nonces.
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(AssetTableTest, APageWithoutThePlaceholderGetsNoNonceAndKeepsTheConfiguredOrder) {
  auto r = table.serve("/", POLICY);
  ASSERT_TRUE(r);
  // Browsers ignore 'unsafe-inline' once a nonce stands beside it, so an unneeded nonce would
  // switch off the inline styles of this page.
  EXPECT_TRUE(nonces(*r->csp).empty());
  EXPECT_EQ(directive(*r->csp, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // Six directives, in the configured order, only script-src grown.
  std::string expected_tail =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https://asset.localhost; font-src 'self' "
      "data:; connect-src 'self' ipc: https://ipc.localhost";
  // The start and end checks together pin down the whole text except the list of hashes between
  // them.
  EXPECT_TRUE(r->csp->starts_with("default-src 'self'; script-src 'self' 'sha256-"));
  EXPECT_TRUE(r->csp->ends_with(expected_tail));
}

TEST(AssetTables, TheAppTableServesTheMainPageAndTheConfiguredPolicyIs194Characters) {
  assets::AssetTable table(shell_test::app_table());
  auto r = table.serve("/", POLICY);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/index.html");
  EXPECT_NE(r->body.find("<html"), std::string::npos);
  EXPECT_EQ(POLICY.size(), 194u);
}

// The page as its source has it: the fresh nonce back to its placeholder.
std::string without_nonce(const std::string& page) {
  // The digits differ on each load, so a served page can equal its source only after this step.
  return std::regex_replace(page, std::regex("<style nonce=\"[0-9]+\">"), "<style nonce=\"__STYLE_NONCE__\">");
}

TEST(PageSettings, TheHelpPageShowsTheConfiguredSettings) {
  assets::AssetTable table(shell_test::app_table());
  auto r = table.serve("/help.html", POLICY);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("@QUELMOR_"), std::string::npos);
  // Each block: the rights notice and the repository address as link and text.
  std::string url = "https://github.com/quelmor/quelmor-to-usb";
  std::string link = "<a class=\"source-link\" href=\"" + url + "\">" + url + "</a>";
  std::string rights = "<p class=\"rights\">© 2025 Quelmor</p>";
  for (const auto& piece : {link, rights}) {
    // The second search starts one past the first hit, so the piece has to occur at least twice.
    size_t first = r->body.find(piece);
    ASSERT_NE(first, std::string::npos) << piece;
    EXPECT_NE(r->body.find(piece, first + 1), std::string::npos) << piece;
  }
}

TEST(PageSettings, ASettingHoldingMarkupStaysTextInTheServedPage) {
  const std::string source = read_file(std::string(SRC_DIR) + "/help.html");
  // The escaped form of the setting <b title="x">&'</b>, with its five kinds of special character
  // replaced.
  const std::string escaped = "&lt;b title=&quot;x&quot;&gt;&amp;&#39;&lt;/b&gt;";
  assets::AssetTable table(shell_test::hostile_settings_table());
  auto r = table.serve("/help.html", POLICY);
  ASSERT_TRUE(r);
  std::string served = without_nonce(r->body);

  const std::regex placeholder("@[A-Z][A-Z0-9_]*@");
  auto placeholders = std::distance(std::sregex_iterator(source.begin(), source.end(), placeholder), std::sregex_iterator());
  // Guards the comparison below, which would prove little on a page with hardly any placeholders.
  EXPECT_GE(placeholders, 10);
  // The replacement text may contain no '$', which regex_replace would read as a reference to the
  // match.
  EXPECT_EQ(served, std::regex_replace(source, placeholder, escaped));
  // Not one more tag or attribute than the page itself has.
  for (char c : {'<', '>', '"', '\''})
    EXPECT_EQ(std::count(served.begin(), served.end(), c), std::count(source.begin(), source.end(), c)) << c;
}

TEST(PolicyWith, AppendsToTheNamedDirectiveOrAddsIt) {
  EXPECT_EQ(assets::policy_with("a x; b y", "b", {"z", "w"}), "a x; b y z w");
  EXPECT_EQ(assets::policy_with("a x; b y", "c", {"z"}), "a x; b y; c z");
  // With nothing to append, a missing directive is not added empty.
  EXPECT_EQ(assets::policy_with("a x; b y", "c", {}), "a x; b y");
  // A directive name that merely starts like another is a different directive.
  EXPECT_EQ(assets::policy_with("script-src-elem x; script-src y", "script-src", {"h"}), "script-src-elem x; script-src y h");
}

}  // namespace
