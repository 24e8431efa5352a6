// Build step: packs every file of a front-end folder into a C++ source that defines
// the asset table (assets::TableData), brotli-compressed, with the SHA-256 hashes of
// the script files in content-security-policy form.
//
//   asset-pack [--settings FILE] OUT.cpp FUNCTION ROOT FILE...
//
// FUNCTION is the qualified name of the generated accessor, e.g. assets::app_table.
// FILE of --settings holds build settings, one NAME=VALUE per line; each @NAME@ in an
// .html file becomes VALUE, HTML-escaped, so a value is always text or the text of a
// quoted attribute, never markup. A placeholder without a setting fails the build.
// Only scripts are hashed, so filling pages changes no hash.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

bool ends_with(const std::string& path, const std::string& suffix) {
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_script(const std::string& path) { return ends_with(path, ".js") || ends_with(path, ".mjs"); }

using Settings = std::map<std::string, std::string>;

Settings read_settings(const std::string& path) {
  Settings settings;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) throw std::runtime_error(path + ": not NAME=VALUE: " + line);
    settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

std::string html_escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Every @NAME@ (NAME of capitals, digits and underscores, starting with a capital).
std::string fill_settings(const std::string& page, const std::string& served, const Settings& settings) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = page.find('@', at);
    if (open == std::string::npos) break;
    size_t end = open + 1;
    while (end < page.size() && is_name_char(page[end])) ++end;
    bool placeholder = end < page.size() && page[end] == '@' && end > open + 1 && page[open + 1] >= 'A' &&
                       page[open + 1] <= 'Z';
    if (!placeholder) {
      out.append(page, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    std::string name = page.substr(open + 1, end - open - 1);
    auto setting = settings.find(name);
    if (setting == settings.end()) throw std::runtime_error(served + ": no build setting " + name);
    out.append(page, at, open - at);
    out += html_escaped(setting->second);
    at = end + 1;
  }
  out.append(page, at, std::string::npos);
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  Settings settings;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--settings") {
    settings = read_settings(argv[2]);
    first = 3;
  }
  if (argc - first < 3) {
    std::cerr << "usage: asset-pack [--settings FILE] OUT.cpp FUNCTION ROOT FILE...\n";
    return 2;
  }
  std::string out_path = argv[first], function = argv[first + 1], root = argv[first + 2];
  if (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<std::string> files(argv + first + 3, argv + argc);
  std::sort(files.begin(), files.end());

  std::string ns, name = function;
  if (auto at = function.rfind("::"); at != std::string::npos) {
    ns = function.substr(0, at);
    name = function.substr(at + 2);
  }

  std::ostringstream o;
  o << "// Generated by asset-pack from " << root << "; do not edit.\n"
    << "#include \"asset_table.hpp\"\n\nnamespace {\n";
  std::vector<std::string> paths, hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    if (file.compare(0, root.size() + 1, root + "/") != 0) throw std::runtime_error(file + " is not below " + root);
    std::string served = file.substr(root.size());
    std::string bytes = read_file(file);
    if (ends_with(served, ".html")) bytes = fill_settings(bytes, served, settings);
    std::string packed = compress(bytes);
    paths.push_back(served);
    if (is_script(served)) hashes.push_back(sha256_source(bytes));
    o << "// " << served << ": " << bytes.size() << " bytes served\n"
      << "const unsigned char data_" << i << "[] = {";
    for (size_t k = 0; k < packed.size(); ++k) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ",";
    }
    o << "};\n";
  }
  o << "const assets::Entry ENTRIES[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    o << "    {" << quoted(paths[i]) << ", data_" << i << ", sizeof data_" << i << "},\n";
  if (files.empty()) o << "    {\"\", nullptr, 0},\n";
  o << "};\nconst std::string_view SCRIPT_HASHES[] = {\n";
  for (const auto& h : hashes) o << "    " << quoted(h) << ",\n";
  if (hashes.empty()) o << "    \"\",\n";
  // No page of ours carries an inline script, so each page's own list stays empty.
  o << "};\nconst assets::PageHashes PAGE_HASHES[] = {\n";
  size_t pages = 0;
  for (const auto& p : paths)
    if (ends_with(p, ".html")) {
      o << "    {" << quoted(p) << ", {}},\n";
      ++pages;
    }
  if (pages == 0) o << "    {\"\", {}},\n";
  o << "};\n}  // namespace\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n";
  o << "const assets::TableData& " << name << "() {\n"
    << "  static const assets::TableData data{std::span(ENTRIES, " << files.size() << "), std::span(SCRIPT_HASHES, "
    << hashes.size() << "), std::span(PAGE_HASHES, " << pages << ")};\n"
    << "  return data;\n}\n";
  if (!ns.empty()) o << "}  // namespace " << ns << "\n";

  std::string text = o.str();
  std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) throw std::runtime_error("cannot write " + out_path);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "asset-pack: " << e.what() << "\n";
  return 1;
}
