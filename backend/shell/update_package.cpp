/*
 * Decides whether a published release applies, checks that its package is genuinely signed for
 * this version and platform, and swaps it in for the installed folder. Data goes from the manifest
 * text to a release with one package per platform, then through key and signature parsing to
 * verification. Installing checks no signature itself, so a caller has to run the release
 * verification on the same bytes first. The installer reads the archive twice, once to apply the
 * rules and once to write, and the installed folder stays untouched until one final exchange.
 * Failures come back as texts, and no state is kept between calls.
 */
#include "update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "context.hpp"
#include "json.hpp"
#include "text.hpp"

namespace updater {
namespace {

// Returns views into the given text, which must outlive them. A final newline adds no empty line,
// but an empty line in between is kept: "a\r\n\nb\n" gives "a", "" and "b".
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
  // Surrounding blanks and newlines are dropped first, because the strict decoder below would stop
  // at them.
  b64 = text::trim(b64);
  // Room for the largest result plus a spare group: 56 characters give 56 / 4 * 3 + 3 = 45 bytes,
  // of which a 42-byte key line uses 42. The string is cut to the real length after decoding.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium reports success even if it stopped at a stray character,
  // so the input counts as valid only if the end was reached as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Copies exactly N bytes without a length check, so the caller must have checked the size of the
// source first.
template <size_t N>
void copy_to(std::array<unsigned char, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

// The blank after the colon belongs to both prefixes; what follows it is the comment's own text.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

// A write may take fewer bytes than asked or be interrupted by a signal, so it goes on from where
// it stopped until everything is written.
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

// Looks at whole path components: "a/../b" is caught, while "a..b" is an ordinary name.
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

// Version and notes are read leniently where possible: notes of another type are ignored and
// missing platforms are accepted. One malformed platform entry, however, rejects the whole
// manifest, even if it is for another platform.
Result<Release> parse_manifest(std::string_view text) {
  const auto invalid = [] { return fail("the release manifest is not valid"); };
  // Parsing without exceptions turns bad JSON into a discarded value, which the object test on the
  // next line refuses.
  Json m = Json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) return invalid();
  Release r;
  r.version = m["version"].get<std::string>();
  // "v1.4.0" becomes "1.4.0", the form in which the signature's version is compared later.
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  if (m.contains("notes") && m["notes"].is_string()) r.notes = m["notes"].get<std::string>();
  if (m.contains("platforms")) {
    if (!m["platforms"].is_object()) return invalid();
    for (const auto& [name, entry] : m["platforms"].items()) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return invalid();
      PlatformPackage p;
      p.url = entry["url"].get<std::string>();
      if (entry.contains("signature")) {
        // A missing signature is let through here and a signature of the wrong type is not; an
        // empty one is refused by parse_signature.
        if (!entry["signature"].is_string()) return invalid();
        p.signature = entry["signature"].get<std::string>();
      }
      r.platforms.emplace(name, std::move(p));
    }
  }
  return r;
}

// Compares major, then minor, then patch, so 2.0.0 is newer than 1.9.9. Equal versions are not
// newer, and neither is an older release. A version that cannot be parsed is an error rather than
// a plain "no".
Result<bool> is_newer(std::string_view release, std::string_view installed) {
  auto theirs = shell::parse_version(release);
  if (!theirs) return fail(fmt::format("the release manifest's version is not valid: \"{}\"", text::utf8_lossy(release)));
  auto ours = shell::parse_version(installed);
  if (!ours) return fail(fmt::format("the installed version is not valid: \"{}\"", installed));
  return std::tie(theirs->major, theirs->minor, theirs->patch) > std::tie(ours->major, ours->minor, ours->patch);
}

// Chosen at compile time, so it names the platform the program was built for, not the machine it
// happens to run on. The narrower Apple test has to come before the general one.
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

// Accepts HTTPS addresses, and HTTP ones only when the caller allows it. The scheme is compared
// without regard to case.
Status check_address(std::string_view url, bool allow_plain_http) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return fail(fmt::format("not a valid address: {}", text::utf8_lossy(url)));
  // Copied because the text belongs to the parsed address, which is released before the scheme is
  // compared.
  std::string scheme = g_uri_get_scheme(uri);
  bool has_host = g_uri_get_host(uri) && *g_uri_get_host(uri);
  g_uri_unref(uri);
  if (!has_host) return fail(fmt::format("not a valid address: {}", text::utf8_lossy(url)));
  if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0) return {};
  if (allow_plain_http && g_ascii_strcasecmp(scheme.c_str(), "http") == 0) return {};
  return fail(fmt::format("updates are fetched over HTTPS only, not from {}", text::utf8_lossy(url)));
}

// The configured text is base64 around a whole key file: a comment line, then a second base64 line
// with the key itself. Both layers have to decode.
Result<PublicKey> parse_public_key(std::string_view base64_text) {
  const auto invalid = [] { return fail("the configured update public key is not valid"); };
  auto file = decode_base64(base64_text);
  if (!file) return invalid();
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED)) return invalid();
  auto raw = decode_base64(lines[1]);
  // The key line holds 2 bytes of algorithm name, 8 of key id and 32 of key, 42 in all. Checking
  // the total here is what makes the fixed offsets 2 and 10 below valid.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") return invalid();
  // Empty lines after the key are tolerated; other content means that this is not a plain key
  // file.
  for (size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return invalid();
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  // Tested before decoding so that an unsigned update gets its own message instead of a complaint
  // about the format.
  if (text::trim(base64_text).empty()) return fail("the update has no signature");
  const auto invalid = [](std::string_view why) { return fail(fmt::format("the update signature is not valid: {}", why)); };
  auto file = decode_base64(base64_text);
  if (!file) return invalid("not base64");
  auto lines = lines_of(*file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The four lines are a comment, the package signature, the trusted comment and the global
  // signature. Empty lines at the end have already been dropped and do not count.
  if (lines.size() != 4) return invalid("it does not have four lines");
  if (!lines[0].starts_with(UNTRUSTED)) return invalid("no untrusted comment");
  if (!lines[2].starts_with(TRUSTED)) return invalid("no trusted comment");
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm name, 8 of key id and 64 of signature make 74; the offsets 2 and 10 below
  // rely on it.
  if (!raw || raw->size() != 2 + 8 + 64) return invalid("the signature line is malformed");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return invalid("the global signature is malformed");
  Signature s;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The case of the second letter matters: "ED" means that the signature covers a hash of the
  // package, "Ed" that it covers the package itself.
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") return invalid("unknown algorithm");
  copy_to(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(s.signature, std::string_view(*raw).substr(10, 64));
  // Stored without its prefix, since the global signature covers only the text after it: "trusted
  // comment: version:1.4.0" is kept as "version:1.4.0".
  s.trusted_comment = lines[2].substr(TRUSTED.size());
  copy_to(s.global_signature, *global);
  return s;
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  // Prints the last byte first, as a little-endian number is written: the bytes 01 02 up to 08
  // give "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// Passes only if the key id, the package signature and the global signature all match. It does not
// look at what the trusted comment says; check_trusted_comment does that.
Status verify(const PublicKey& key, const Signature& sig, std::string_view package) {
  // A repeated call returns 1, which is no failure, so initialising on each verification is fine.
  if (sodium_init() < 0) return fail("the signature library could not be initialised");
  // The id only identifies the key and proves nothing, but comparing it first gives a clearer
  // message than a failed signature would.
  if (sig.key_id != key.key_id)
    return fail(fmt::format("the update was signed with another key ({}, expected {})", key_id_text(sig.key_id),
                            key_id_text(key.key_id)));
  const auto* data = reinterpret_cast<const unsigned char*>(package.data());
  unsigned long long length = package.size();
  // Declared outside the branch because the data pointer may refer to it until the signature has
  // been checked.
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


Status check_trusted_comment(std::string_view comment, std::string_view version, std::string_view platform) {
  struct Field {
    std::string_view name, expected;
    std::optional<std::string_view> value;
  } fields[] = {{"version", version, {}}, {"platform", platform, {}}};
  constexpr std::string_view BLANKS = " \t";
  for (size_t at = comment.find_first_not_of(BLANKS); at != std::string_view::npos;
       at = comment.find_first_not_of(BLANKS, at)) {
    // The last token has no blank after it; the search then gives npos, which the minimum turns
    // into the end of the comment.
    size_t end = std::min(comment.find_first_of(BLANKS, at), comment.size());
    std::string_view token = comment.substr(at, end - at);
    at = end;
    for (auto& f : fields) {
      // The colon must follow the name directly, so "versions:2" is not taken for the version
      // field.
      if (!token.starts_with(f.name) || token.size() <= f.name.size() || token[f.name.size()] != ':') continue;
      // Refused even if both values agree, so that there is never a question of which one counts.
      if (f.value) return fail(fmt::format("the update signature names its {} twice", f.name));
      f.value = token.substr(f.name.size() + 1);
    }
  }
  for (const auto& f : fields) {
    if (!f.value) return fail(fmt::format("the update signature does not name the {} it was made for", f.name));
    std::string_view value = *f.value;
    if (f.name == "version" && value.starts_with('v')) value.remove_prefix(1);
    if (value != f.expected)
      return fail(fmt::format("the update package was signed for {} {}, not {}", f.name, text::utf8_lossy(value),
                              f.expected));
  }
  return {};
}

// The comment's fields mean nothing until the global signature has vouched for them, so verify
// comes first. The second step stops a properly signed package of another version or platform from
// being passed off as this one.
Status verify_release(const PublicKey& key, const Signature& signature, std::string_view package,
                      std::string_view version, std::string_view platform) {
  if (auto verified = verify(key, signature, package); !verified) return verified;
  return check_trusted_comment(signature.trusted_comment, version, platform);
}

namespace {

struct PackageFile {
  std::string name;  // without "./"
  mode_t mode = 0;
};

// Returns the bare error type so that it converts both to a Status and to a Result. The errno
// value is passed in, so later calls cannot change it.
std::unexpected<std::string> install_failure(std::string_view step, int errnum) {
  return fail(fmt::format("the update could not be installed: {}: {}", step, os_error_text(errnum)));
}

// Walks the whole package and applies every rule of the format. With `folder` >= 0
// each file is also created in that folder; without, the data is read and dropped,
// which is how the package is checked before anything is written.
Result<std::vector<PackageFile>> unpack(std::string_view package, std::string_view executable_name, int folder) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const auto archive_error = [&] {
    const char* why = archive_error_string(a.get());
    return fail(fmt::format("the update package cannot be read: {}", why ? why : "unknown error"));
  };
  const auto refused = [](std::string_view what, std::string_view name) {
    return fail(fmt::format("the update package holds {}: {}", what, name));
  };
  // The archive reads directly from the package's memory, which has to stay in place for the whole
  // walk.
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) return archive_error();
  std::vector<PackageFile> files;
  uint64_t unpacked = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through because the entry is still usable; only worse results end the walk.
    if (rc < ARCHIVE_WARN) return archive_error();
    // Supporting gzip does not demand it, as libarchive also reads an uncompressed tar. The filter
    // is known only once a header has been read, hence the test inside the loop.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail("the update package is not a gzip-compressed tar archive");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = text::utf8_lossy(raw_name ? raw_name : "");
    if (name.starts_with('/')) return refused("an absolute path", name);
    if (has_dot_dot(name)) return refused("a path with \"..\"", name);
    if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK) return refused("a link", name);
    if (archive_entry_filetype(entry) != AE_IFREG) return refused("something other than a regular file", name);
    mode_t mode = archive_entry_perm(entry);
    if (mode & (S_ISUID | S_ISGID)) return refused("a set-id file", name);
    // The raw name is what gets compared and created; the cleaned-up one above could differ from
    // it and serves the messages.
    std::string_view plain = raw_name ? raw_name : "";
    if (plain.starts_with("./")) plain.remove_prefix(2);
    if (plain != executable_name && plain != F3_PROGRAMS[0] && plain != F3_PROGRAMS[1])
      return refused("an unexpected file", name);
    // The "./" is already gone, so "./tool" and "tool" count as the same file.
    for (const auto& f : files)
      if (f.name == plain) return refused("a file twice", name);
    if (!(mode & S_IXUSR)) return fail(fmt::format("the update package's {} is not executable", name));
    la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // The total so far never exceeds the limit at this point, so the subtraction cannot wrap. The
    // declared size is only an early test; the bytes actually read are counted below.
    if (declared < 0 || static_cast<uint64_t>(declared) > MAX_UNPACKED_BYTES - unpacked)
      return fail(fmt::format("the update package is larger than {} MiB once unpacked", MAX_UNPACKED_BYTES >> 20));
    // Write permission for group and others is dropped: 0777 becomes 0755, while 0700 stays as it
    // is.
    files.push_back({std::string(plain), static_cast<mode_t>(mode & 0755)});

    int fd = -1;
    if (folder >= 0) {
      // O_EXCL and O_NOFOLLOW ensure that a new file is made and nothing existing is opened. It
      // stays private to the owner at 0600 until its content is complete.
      fd = ::openat(folder, files.back().name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return install_failure("unpacking", errno);
    }
    // Sets the final mode and flushes to disk only after a successful copy; an earlier failure
    // passes through unchanged.
    const auto written = [&](Status s) -> Status {
      if (fd < 0 || !s) return s;
      if (::fchmod(fd, files.back().mode) != 0 || ::fsync(fd) != 0) return install_failure("unpacking", errno);
      return {};
    };
    // Wrapped in a lambda so that its early returns leave only the copy loop and the file is still
    // closed below.
    Status copied = [&]() -> Status {
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
        if (n < 0) return archive_error();
        if (n == 0) return {};
        unpacked += static_cast<uint64_t>(n);
        if (unpacked > MAX_UNPACKED_BYTES)
          return fail(fmt::format("the update package is larger than {} MiB once unpacked", MAX_UNPACKED_BYTES >> 20));
        // The checking pass reads the data too, so damaged or oversized content shows up before
        // anything is written.
        if (fd < 0) continue;
        if (auto w = write_all(fd, buffer.data(), static_cast<size_t>(n)); !w)
          return fail(fmt::format("the update could not be installed: unpacking: {}", w.error()));
      }
    }();
    copied = written(std::move(copied));
    // The close happens whatever the copy's result, but its error is reported only if nothing
    // failed earlier.
    if (fd >= 0 && ::close(fd) != 0 && copied) copied = install_failure("unpacking", errno);
    if (!copied) return fail(copied.error());
  }
  // The loop has refused unexpected and repeated files; this adds that none is missing, so a
  // package holds exactly the expected set. An empty archive fails here.
  for (std::string_view needed : {executable_name, F3_PROGRAMS[0], F3_PROGRAMS[1]}) {
    bool found = false;
    for (const auto& f : files) found = found || f.name == needed;
    if (!found) return fail(fmt::format("the update package holds no {}", needed));
  }
  return files;
}

bool allowed_in_folder(std::string_view name, std::string_view executable_name) {
  return name == executable_name || name == F3_PROGRAMS[0] || name == F3_PROGRAMS[1];
}

// The folder is replaced as a whole, so anything else in it would be lost with the
// old folder: such a folder is not ours to replace.
Status check_installed_folder(const std::string& folder, std::string_view executable_name) {
  // Opening fails if the folder is missing, so an update needs an existing installation to
  // replace.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return install_failure(folder, errno);
  Status result;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || allowed_in_folder(name, executable_name)) continue;
    result = fail(fmt::format("the update could not be installed: {} holds {}, which replacing the folder would remove",
                              text::utf8_lossy(folder), text::utf8_lossy(name)));
    break;
  }
  ::closedir(dir);
  return result;
}

// Removes a folder that holds only files (an unpacked or a replaced installed folder).
void remove_files_folder(int parent, const std::string& name) {
  // O_NOFOLLOW keeps a symbolic link of this name from leading the removal into another folder.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the directory stream owns the descriptor and closes it; only when this fails is
    // it closed by hand.
    if (DIR* dir = ::fdopendir(fd)) {
      // Names are collected first, as deleting entries while reading the directory could upset the
      // listing.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
      // Without AT_REMOVEDIR this removes no subfolders; if one exists, the folder is not empty
      // and its own removal below fails too.
      for (const auto& n : names) ::unlinkat(::dirfd(dir), n.c_str(), 0);
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// Works in the order check, unpack beside, exchange, remove the old folder. Until the exchange
// succeeds, a failure leaves the installed folder as it was.
Status install_folder(std::string_view package, const std::string& executable_path) {
  size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return fail("the update could not be installed: the executable's folder is unknown");
  // For "/opt/demo/prog" this gives the folder "/opt/demo", the executable "prog", the parent
  // "/opt" and the folder name "demo".
  std::string folder = executable_path.substr(0, slash);
  std::string executable_name = executable_path.substr(slash + 1);
  size_t parent_slash = folder.rfind('/');
  // A folder directly under the root, such as "/demo", would otherwise get an empty parent.
  std::string parent = parent_slash == 0 ? "/" : folder.substr(0, parent_slash);
  std::string folder_name = folder.substr(parent_slash + 1);
  if (folder_name.empty() || folder_name == "." || folder_name == "..")
    return fail("the update could not be installed: the executable's folder is unknown");

  // A dry run with no folder: a package that breaks a rule is refused before anything is created
  // on disk.
  if (auto checked = unpack(package, executable_name, -1); !checked) return fail(checked.error());
  if (auto ours = check_installed_folder(folder, executable_name); !ours) return ours;
  // Kept for its permission bits, which the new folder takes over.
  struct stat installed{};
  if (::stat(folder.c_str(), &installed) != 0) return install_failure(folder, errno);

  // The temporary and the installed folder are both addressed by name relative to this descriptor
  // from here on.
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return install_failure(parent, errno);
  // Beside the installed folder, so on the same file system: the exchange is one rename.
  std::string temp = fmt::format("{}/.{}.update-XXXXXX", parent, folder_name);
  // Replaces the X characters in the string itself, so the folder's name can be taken from it only
  // afterwards.
  if (!::mkdtemp(temp.data())) {
    // The failure text is built before the close, which could change errno.
    Status failure = install_failure(parent, errno);
    ::close(parent_fd);
    return failure;
  }
  std::string temp_name = temp.substr(temp.rfind('/') + 1);
  // The way out for failures between creating the temporary folder and the exchange. Its argument
  // is evaluated first, so errno is read before the clean-up can overwrite it.
  const auto discard = [&](Status failure) {
    remove_files_folder(parent_fd, temp_name);
    ::close(parent_fd);
    return failure;
  };
  int temp_fd = ::openat(parent_fd, temp_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (temp_fd < 0) return discard(install_failure("unpacking", errno));
  Status unpacked = [&]() -> Status {
    // mkdtemp creates the folder with mode 0700, which would shut out other users if the installed
    // one was, say, 0755.
    if (::fchmod(temp_fd, installed.st_mode & 0777) != 0) return install_failure("unpacking", errno);
    if (auto files = unpack(package, executable_name, temp_fd); !files) return fail(files.error());
    // Flushes the folder's entries, as unpack flushes each file, so that the content is on disk
    // before the exchange puts it in place.
    if (::fsync(temp_fd) != 0) return install_failure("unpacking", errno);
    return {};
  }();
  ::close(temp_fd);
  if (!unpacked) return discard(unpacked);
  // Swaps the two names in one step, so the installed path refers to a complete folder at every
  // moment, either the old or the new. A plain rename could not replace a folder that is not
  // empty.
  if (::renameat2(parent_fd, temp_name.c_str(), parent_fd, folder_name.c_str(), RENAME_EXCHANGE) != 0)
    return discard(install_failure("replacing the folder", errno));
  ::fsync(parent_fd);
  // The new folder is in place; the old one, now at the sibling name, only has to go.
  remove_files_folder(parent_fd, temp_name);
  ::close(parent_fd);
  // Success depends on the exchange, not on removing the old files. A program still running from
  // them keeps its open executable on Linux.
  return {};
}

}  // namespace updater
