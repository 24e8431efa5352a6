#pragma once
// The web assets built into the executable: every file of the front-end folder,
// brotli-compressed, under the path the web view asks for, with the SHA-256 hashes
// of the script files for the pages' content-security policy.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace assets {

// A page's inline style blocks carry this text as their nonce; every load of the page
// gets a fresh number in its place, and that number in the page's style-src.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__STYLE_NONCE__";

struct Entry {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;  // one raw brotli stream
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// What the build step (tools/asset_pack.cpp) generates.
struct TableData {
  std::span<const Entry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'", one per script file
  std::span<const PageHashes> page_hashes;
};

struct Response {
  std::string path;  // the entry that answered
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // pages only
};

class AssetTable {
 public:
  explicit AssetTable(const TableData& data) : data_(data) {}

  std::optional<std::string> get(std::string_view path) const;
  std::vector<std::string> paths() const;
  // The script hashes followed by the page's own list.
  std::vector<std::string> hashes_for(std::string_view page) const;

  // Answers a request for `request_path` (query allowed) under the app origin.
  // `policy` is the configured content-security policy.
  Result<Response> serve(std::string_view request_path, std::string_view policy) const;

 private:
  const Entry* find(std::string_view path) const;
  const TableData& data_;
};

std::string mime_type(std::string_view path);

// The configured policy with extra sources appended to named directives, keeping the
// directive order; a directive that is missing is added at the end.
std::string policy_with(std::string_view policy, std::string_view directive, const std::vector<std::string>& sources);

}  // namespace assets
