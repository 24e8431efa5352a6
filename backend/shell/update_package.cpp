#include "update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "json.hpp"
#include "text.hpp"

namespace updater {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict base64 (padded, no stray characters).
std::optional<std::string> decode_base64(std::string_view b64) {
  b64 = text::trim(b64);
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

template <size_t N>
void copy_to(std::array<unsigned char, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

Status write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

bool has_dot_dot(std::string_view path) {
  while (!path.empty()) {
    size_t end = path.find('/');
    if (path.substr(0, end) == "..") return true;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Result<Release> parse_manifest(std::string_view text) {
  const auto invalid = [] { return fail("the release manifest is not valid"); };
  Json m = Json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) return invalid();
  Release r;
  r.version = m["version"].get<std::string>();
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  if (m.contains("notes") && m["notes"].is_string()) r.notes = m["notes"].get<std::string>();
  if (m.contains("platforms")) {
    if (!m["platforms"].is_object()) return invalid();
    for (const auto& [name, entry] : m["platforms"].items()) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return invalid();
      PlatformPackage p;
      p.url = entry["url"].get<std::string>();
      if (entry.contains("signature")) {
        if (!entry["signature"].is_string()) return invalid();
        p.signature = entry["signature"].get<std::string>();
      }
      r.platforms.emplace(name, std::move(p));
    }
  }
  return r;
}

std::string_view platform_key() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "darwin-aarch64";
#elif defined(__APPLE__)
  return "darwin-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

Status check_address(std::string_view url, bool allow_plain_http) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return fail(fmt::format("not a valid address: {}", text::utf8_lossy(url)));
  std::string scheme = g_uri_get_scheme(uri);
  bool has_host = g_uri_get_host(uri) && *g_uri_get_host(uri);
  g_uri_unref(uri);
  if (!has_host) return fail(fmt::format("not a valid address: {}", text::utf8_lossy(url)));
  if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0) return {};
  if (allow_plain_http && g_ascii_strcasecmp(scheme.c_str(), "http") == 0) return {};
  return fail(fmt::format("updates are fetched over HTTPS only, not from {}", text::utf8_lossy(url)));
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  const auto invalid = [] { return fail("the configured update public key is not valid"); };
  auto file = decode_base64(base64_text);
  if (!file) return invalid();
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED)) return invalid();
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") return invalid();
  for (size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return invalid();
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  if (text::trim(base64_text).empty()) return fail("the update has no signature");
  const auto invalid = [](std::string_view why) { return fail(fmt::format("the update signature is not valid: {}", why)); };
  auto file = decode_base64(base64_text);
  if (!file) return invalid("not base64");
  auto lines = lines_of(*file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return invalid("it does not have four lines");
  if (!lines[0].starts_with(UNTRUSTED)) return invalid("no untrusted comment");
  if (!lines[2].starts_with(TRUSTED)) return invalid("no trusted comment");
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return invalid("the signature line is malformed");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return invalid("the global signature is malformed");
  Signature s;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") return invalid("unknown algorithm");
  copy_to(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(s.signature, std::string_view(*raw).substr(10, 64));
  s.trusted_comment = lines[2].substr(TRUSTED.size());
  copy_to(s.global_signature, *global);
  return s;
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view package) {
  if (sodium_init() < 0) return fail("the signature library could not be initialised");
  if (sig.key_id != key.key_id)
    return fail(fmt::format("the update was signed with another key ({}, expected {})", key_id_text(sig.key_id),
                            key_id_text(key.key_id)));
  const auto* data = reinterpret_cast<const unsigned char*>(package.data());
  unsigned long long length = package.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (sig.prehashed) {
    crypto_generichash(digest.data(), digest.size(), data, length, nullptr, 0);
    data = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), data, length, key.key.data()) != 0)
    return fail("the update package does not match its signature");
  // The trusted comment is bound to this signature by the global signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment of the update signature does not match its global signature");
  return {};
}

Status verify_package(std::string_view public_key_base64, std::string_view signature_base64, std::string_view package) {
  auto key = parse_public_key(public_key_base64);
  if (!key) return fail(key.error());
  auto sig = parse_signature(signature_base64);
  if (!sig) return fail(sig.error());
  return verify(*key, *sig, package);
}

Status extract_executable(std::string_view package, int fd) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const auto archive_error = [&] {
    const char* why = archive_error_string(a.get());
    return fail(fmt::format("the update package cannot be read: {}", why ? why : "unknown error"));
  };
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) return archive_error();
  int files = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archive_error();
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail("the update package is not a gzip-compressed tar archive");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = text::utf8_lossy(raw_name ? raw_name : "");
    if (name.starts_with('/')) return fail(fmt::format("the update package holds an absolute path: {}", name));
    if (has_dot_dot(name)) return fail(fmt::format("the update package holds a path with \"..\": {}", name));
    if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
      return fail(fmt::format("the update package holds a link: {}", name));
    if (archive_entry_filetype(entry) != AE_IFREG)
      return fail(fmt::format("the update package holds something other than a regular file: {}", name));
    std::string_view plain = name;
    if (plain.starts_with("./")) plain.remove_prefix(2);
    if (plain != EXECUTABLE_NAME) return fail(fmt::format("the update package holds an unexpected file: {}", name));
    if (++files > 1) return fail("the update package holds more than one file");
    std::vector<char> buffer(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return archive_error();
      if (n == 0) break;
      if (auto w = write_all(fd, buffer.data(), static_cast<size_t>(n)); !w)
        return fail(fmt::format("the update could not be installed: {}", w.error()));
    }
  }
  if (files == 0) return fail("the update package holds no executable");
  return {};
}

Status install_executable(std::string_view package, const std::string& executable_path) {
  const auto os_fail = [](std::string_view step) {
    return fail(fmt::format("the update could not be installed: {}: {}", step, os_error_text(errno)));
  };
  size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos) return fail("the update could not be installed: the executable's path is unknown");
  std::string folder = slash == 0 ? "/" : executable_path.substr(0, slash);
  // Same folder, so the same file system: the rename below is atomic.
  std::string temp = fmt::format("{}/.{}.update-XXXXXX", folder, EXECUTABLE_NAME);
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_fail("temporary file");
  const auto discard = [&](Status failure) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  };
  if (auto extracted = extract_executable(package, fd); !extracted) return discard(extracted);
  struct stat old{};
  mode_t mode = ::stat(executable_path.c_str(), &old) == 0 ? (old.st_mode & 0777) | S_IXUSR : 0755;
  if (::fchmod(fd, mode) != 0) return discard(os_fail("permissions"));
  if (::fsync(fd) != 0) return discard(os_fail("write"));
  if (::close(fd) != 0) {
    Status failure = os_fail("write");
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), executable_path.c_str()) != 0) {
    Status failure = os_fail("replace");
    ::unlink(temp.c_str());
    return failure;
  }
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace updater
