#include "context.hpp"

#include <glib.h>

#include <stdexcept>

namespace shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for short patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// Code points of a UTF-8 text; a byte that starts no valid sequence stands for itself
// (as a C1 control when it is 0x80-0x9F), so nothing hides behind a bad sequence.
template <typename F>
void each_code_point(std::string_view text, F&& f) {
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = n != 0 && i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      f(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    f(c);
    i += n;
  }
}

// Controls (C0, DEL, C1) and every blank or line break, ASCII or not: none belongs in
// an address, and a handler may take one as the end of the address or of its argument.
bool control_or_blank(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded until none is left (at most a few rounds: "%2561" is "%61"
// after one and "a" after two), as a handler that decodes more than once would see it.
std::string fully_decoded(std::string_view text) {
  std::string out(text);
  for (int round = 0; round < 8; ++round) {
    std::string next;
    for (size_t i = 0; i < out.size(); ++i) {
      int hi = i + 2 < out.size() ? hex_value(out[i + 1]) : -1, lo = hi >= 0 ? hex_value(out[i + 2]) : -1;
      if (out[i] == '%' && hi >= 0 && lo >= 0) {
        next += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        next += out[i];
      }
    }
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

// Whether a mailto: address names a header field "attach" or "attachment" (mail
// clients that honour it send the named file). Fields are split on '?', '&' and ';'
// after decoding, so an encoded separator or name counts as well.
bool mailto_asks_for_attachment(std::string_view url) {
  constexpr std::string_view scheme = "mailto:";
  if (url.size() < scheme.size() || g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) != 0) return false;
  std::string text = fully_decoded(url.substr(scheme.size()));
  size_t query = text.find('?');
  if (query == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(query + 1);
  while (true) {
    size_t end = rest.find_first_of("?&;");
    std::string_view field = rest.substr(0, end);
    std::string_view name = field.substr(0, field.find('='));
    while (!name.empty() && g_ascii_isspace(name.front())) name.remove_prefix(1);
    while (!name.empty() && g_ascii_isspace(name.back())) name.remove_suffix(1);
    for (std::string_view refused : {"attach", "attachment"})
      if (name.size() == refused.size() && g_ascii_strncasecmp(name.data(), refused.data(), name.size()) == 0)
        return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

bool address_is_plain(std::string_view url) {
  bool plain = true;
  each_code_point(url, [&](char32_t c) { plain = plain && !control_or_blank(c); });
  return plain && !mailto_asks_for_attachment(url);
}

bool Capability::admits(std::string_view command, std::string_view label, std::optional<std::string_view> url) const {
  for (const auto& g : grants_) {
    if (g.command != command) continue;
    bool window_ok = false;
    for (const auto& w : g.windows) window_ok = window_ok || glob_match(w, label);
    if (!window_ok) continue;
    if (g.urls.empty()) return true;
    if (!url || !address_is_plain(*url)) continue;
    for (const auto& u : g.urls)
      if (glob_match(u, *url)) return true;
  }
  return false;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    if (text[at] == '0' && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') return std::nullopt;
    long n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      n = n * 10 + (text[at++] - '0');
      if (n > 1'000'000'000) return std::nullopt;
    }
    *parts[i] = static_cast<int>(n);
    if (i < 2) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != text.size()) return std::nullopt;
  return v;
}

namespace {

std::vector<std::string> strings(const Json& j) {
  std::vector<std::string> out;
  for (const auto& s : j) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace

AppContext build_context(std::string_view app_json, std::string_view capability_json, const assets::AssetTable& assets) {
  // at() and get<>() throw on a missing or mistyped constant, which ends the
  // start-up thread as the build's failure.
  Json app = Json::parse(app_json);
  Json cap = Json::parse(capability_json);
  AppContext ctx;

  const Json& id = app.at("identity");
  ctx.identity.product_name = id.at("productName").get<std::string>();
  ctx.identity.version_text = id.at("version").get<std::string>();
  auto version = parse_version(ctx.identity.version_text);
  if (!version) throw std::runtime_error("version is not a semantic version: " + ctx.identity.version_text);
  ctx.identity.version = *version;
  ctx.identity.identifier = id.at("identifier").get<std::string>();
  ctx.identity.description = id.at("description").get<std::string>();
  ctx.identity.authors = strings(id.at("authors"));
  ctx.identity.package_name = id.at("packageName").get<std::string>();

  for (const Json& w : app.at("windows")) {
    WindowConfig c;
    c.label = w.at("label").get<std::string>();
    if (c.label.empty() || c.label.find('*') != std::string::npos)
      throw std::runtime_error("window label is not a plain label: " + c.label);
    c.url = w.at("url").get<std::string>();
    c.title = w.at("title").get<std::string>();
    c.width = w.at("width").get<double>();
    c.height = w.at("height").get<double>();
    if (w.contains("minWidth")) c.min_width = w.at("minWidth").get<double>();
    if (w.contains("minHeight")) c.min_height = w.at("minHeight").get<double>();
    c.center = w.value("center", false);
    c.resizable = w.value("resizable", true);
    c.drag_drop = w.value("dragDropEnabled", true);
    ctx.windows.push_back(std::move(c));
  }
  ctx.csp = app.at("csp").get<std::string>();

  const Json& updater = app.at("plugins").at("updater");
  ctx.updater.endpoints = strings(updater.at("endpoints"));
  ctx.updater.pubkey = updater.at("pubkey").get<std::string>();

  std::vector<Grant> grants;
  for (const Json& g : cap.at("grants")) {
    std::string service = g.at("service").get<std::string>();
    auto windows = strings(g.at("windows"));
    auto urls = g.contains("urls") ? strings(g.at("urls")) : std::vector<std::string>{};
    for (const Json& c : g.at("commands"))
      grants.push_back({"plugin:" + service + "|" + c.get<std::string>(), windows, urls});
  }
  ctx.capability = Capability(std::move(grants));
  ctx.assets = &assets;
  return ctx;
}

GeometryToApply geometry_to_apply(const std::optional<window_state::WindowState>& saved) {
  GeometryToApply out;
  if (!saved) return out;
  if (saved->width >= 700 && saved->height >= 700)
    out.size = std::pair{static_cast<double>(saved->width), static_cast<double>(saved->height)};
  if (saved->x >= -1999 && saved->x <= 4999 && saved->y >= -199 && saved->y <= 2999)
    out.position = std::pair{static_cast<double>(saved->x), static_cast<double>(saved->y)};
  return out;
}

}  // namespace shell
