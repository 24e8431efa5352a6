/*
 * Turns a request path from the web view into a complete response out of compressed assets held in
 * memory. serve() picks an entry through find(), unpacks it and, for HTML pages, replaces the
 * style nonce placeholders with random numbers, then runs policy_with() twice: first for script
 * hashes, then for the nonces. Nothing is cached, so a repeated request unpacks its entry again.
 * The table keeps only a reference to its data, which must therefore outlive it.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace assets {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Unpacks in steps of at most 16384 bytes. The result starts as NEEDS_MORE_OUTPUT just to enter
// the loop. All input is offered at once, so a truncated stream stops with NEEDS_MORE_INPUT and
// yields nullopt instead of a partial text.
std::optional<std::string> decompress(const Entry& e) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = e.data;
  size_t avail_in = e.size;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    size_t avail_out = sizeof buffer;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the room the decoder left unused: with 384 left, 16000 bytes are appended.
    out.append(buffer, sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string fresh_nonce() {
  uint64_t n = 0;
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked: after 5 of the 8, the next call fills the
  // remaining 3.
  while (got < sizeof n) {
    ssize_t r = getrandom(reinterpret_cast<char*>(&n) + got, sizeof n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
  return std::to_string(n);
}

}  // namespace

std::string mime_type(std::string_view path) {
  struct Type {
    std::string_view suffix, mime;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
  };
  // Suffixes include the dot, so ".js" does not catch "a.mjs" and the row order is free. The
  // comparison is case-sensitive: "A.PNG" gets the fallback type.
  for (const auto& t : TYPES)
    if (ends_with(path, t.suffix)) return std::string(t.mime);
  return "application/octet-stream";
}

std::string policy_with(std::string_view policy, std::string_view directive, const std::vector<std::string>& sources) {
  std::vector<std::string> parts;
  bool found = false;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      std::string text(part);
      std::string_view name = part.substr(0, part.find(' '));
      // The whole name must match, so "script-src" leaves "script-src-elem" alone. With source
      // 'x', "script-src 'self'" becomes "script-src 'self' 'x'".
      if (name == directive) {
        found = true;
        for (const auto& s : sources) text += " " + s;
      }
      parts.push_back(std::move(text));
    }
    start = end + 1;
  }
  // Without sources a missing directive stays missing. A bare "style-src" would match no source
  // and so block the page's styles.
  if (!found && !sources.empty()) {
    std::string text(directive);
    for (const auto& s : sources) text += " " + s;
    parts.push_back(std::move(text));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

const Entry* AssetTable::find(std::string_view path) const {
  for (const auto& e : data_.entries)
    if (e.path == path) return &e;
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const Entry* e = find(path);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& e : data_.entries) out.emplace_back(e.path);
  return out;
}

std::vector<std::string> AssetTable::hashes_for(std::string_view page) const {
  std::vector<std::string> out(data_.script_hashes.begin(), data_.script_hashes.end());
  for (const auto& p : data_.page_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

Result<Response> AssetTable::serve(std::string_view request_path, std::string_view policy) const {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  const Entry* entry = nullptr;
  std::string found;
  std::string dir_index = path.back() == '/' ? path + "index.html" : path + "/index.html";
  // First hit wins. "/help" tries "/help", "/help.html", "/help/index.html" and finally
  // "/index.html", so an unknown path still gets the start page, and the failure below needs that
  // page to be absent too.
  for (const std::string& candidate : {path, path + ".html", dir_index, std::string("/index.html")}) {
    if ((entry = find(candidate))) {
      found = candidate;
      break;
    }
  }
  if (!entry) return fail(fmt::format("asset not found: {}", path));

  auto body = decompress(*entry);
  if (!body) return fail(fmt::format("asset {} is damaged", found));

  Response response{found, mime_type(found), std::move(*body), std::nullopt};
  if (ends_with(found, ".html")) {
    std::vector<std::string> nonces;
    std::string& page = response.body;
    for (size_t at = page.find(STYLE_NONCE_PLACEHOLDER); at != std::string::npos;
         at = page.find(STYLE_NONCE_PLACEHOLDER, at)) {
      nonces.push_back(fresh_nonce());
      page.replace(at, STYLE_NONCE_PLACEHOLDER.size(), nonces.back());
      // Resumes behind the inserted number, so each occurrence gets its own nonce and the search
      // moves forward.
      at += nonces.back().size();
    }
    std::vector<std::string> nonce_sources;
    for (const auto& n : nonces) nonce_sources.push_back("'nonce-" + n + "'");
    // The hashes are looked up by the entry that answered, not by the requested path, which may
    // have fallen back to another page.
    std::string csp = policy_with(policy, "script-src", hashes_for(found));
    response.csp = policy_with(csp, "style-src", nonce_sources);
  }
  return response;
}

}  // namespace assets
