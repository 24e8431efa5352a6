#include "context.hpp"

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

bool Capability::admits(std::string_view command, std::string_view label, std::optional<std::string_view> url) const {
  for (const auto& g : grants_) {
    if (g.command != command) continue;
    bool window_ok = false;
    for (const auto& w : g.windows) window_ok = window_ok || glob_match(w, label);
    if (!window_ok) continue;
    if (g.urls.empty()) return true;
    if (!url) continue;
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
