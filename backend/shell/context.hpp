#pragma once
// The application context: everything the shell needs, built once from the
// configuration and capability data carried in the executable (backend/config/) and
// never changed afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/window_state.hpp"
#include "asset_table.hpp"
#include "json.hpp"

namespace shell {

// The scheme our pages are served under; 'self' in their policy is this origin.
inline constexpr std::string_view APP_SCHEME = "quelmor";
inline constexpr std::string_view APP_ORIGIN = "quelmor://localhost";

struct Version {
  int major = 0, minor = 0, patch = 0;
};

struct Identity {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  std::string description;
  std::vector<std::string> authors;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the app origin, e.g. "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool resizable = true;
  bool drag_drop = true;
};

struct Grant {
  std::string command;               // "plugin:SERVICE|COMMAND"
  std::vector<std::string> windows;  // label patterns
  std::vector<std::string> urls;     // address patterns; empty: any
};

class Capability {
 public:
  Capability() = default;
  explicit Capability(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  // Whether a page in the window `label` may call `command`. For a grant that lists
  // address patterns, `url` must be given, be a plain address (address_is_plain) and
  // match one of them.
  bool admits(std::string_view command, std::string_view label, std::optional<std::string_view> url = {}) const;
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string csp;
  UpdaterSettings updater;
  Capability capability;
  const assets::AssetTable* assets = nullptr;
};

// An address with no control character or blank anywhere, and, for mailto:, no
// attachment field. The address patterns' '*' takes any run of characters, so this
// is what keeps a second address or an attached file out of the default handler.
bool address_is_plain(std::string_view url);

// '*' matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

std::optional<Version> parse_version(std::string_view text);

// Throws when a constant does not parse: the configuration is part of the build.
AppContext build_context(std::string_view app_json, std::string_view capability_json,
                         const assets::AssetTable& assets);

// The part of a saved window geometry that the setup hook applies.
struct GeometryToApply {
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> position;
};
GeometryToApply geometry_to_apply(const std::optional<window_state::WindowState>& saved);

}  // namespace shell
