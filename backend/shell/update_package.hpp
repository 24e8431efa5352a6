#pragma once
// The update service's work that needs no display: the release manifest, the
// signature tool's key and signature files, and the package and its installation.
//
// Release manifest (JSON, at the configured endpoint, read up to MAX_MANIFEST_BYTES):
//   {"version": "1.4.19", "notes": "…", "platforms": {"linux-x86_64": {"url": "https://…/pkg.tar.gz",
//                                                                    "signature": "<base64 of the .sig file>"}}}
//
// Public key (the build setting) = base64 of a two-line text:
//   untrusted comment: …
//   base64( "Ed" | key id (8) | Ed25519 public key (32) )
// Signature = base64 of a four-line text:
//   untrusted comment: …
//   base64( "Ed" or "ED" | key id (8) | Ed25519 signature (64) )   "ED": over BLAKE2b-512(package)
//   trusted comment: <fields>
//   base64( Ed25519 signature (64) over signature(64) | fields )    the global signature
// The trusted comment's fields are separated by spaces or tabs; two of them are
// required and must equal the manifest's entry, so that a package signed for one
// release cannot be served as another:
//   version:1.4.19 platform:linux-x86_64 timestamp:1700000000 file:quelmor-to-usb-1.4.19-linux-x86_64.tar.gz
//
// Package (read up to MAX_PACKAGE_BYTES, held in memory while it is checked): a
// gzip-compressed tar holding exactly the installed folder's three programs, each a
// regular executable file, names optionally "./"-prefixed:
//   <the executable's installed name>   f3write   f3read
// No other file may come along, and nothing else is accepted: no folders, links, hard
// links, devices, FIFOs, absolute names, "..", set-id modes, a name twice, or more than
// MAX_UNPACKED_BYTES once unpacked. Files are written with their mode's 0755 bits.
//
// Installation replaces the whole installed folder (the executable's folder):
//   parent/
//     app/                     the installed folder: only the three programs may be in it
//     .app.update-XXXXXX/      unpacked here (same file system), files and folder flushed
//   renameat2(RENAME_EXCHANGE) swaps the two names, the parent is flushed, and the old
//   folder, now at the sibling name, is removed. The running process keeps its old
//   file; the restart, by the same path, runs the new folder's executable.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "result.hpp"

namespace updater {

inline constexpr size_t MAX_MANIFEST_BYTES = size_t{1} << 20;        // 1 MiB
inline constexpr size_t MAX_PACKAGE_BYTES = size_t{128} << 20;       // 128 MiB
inline constexpr uint64_t MAX_UNPACKED_BYTES = uint64_t{512} << 20;  // 512 MiB, all files together

// The programs installed beside the executable.
inline constexpr std::array<std::string_view, 2> F3_PROGRAMS = {"f3write", "f3read"};

struct PlatformPackage {
  std::string url;
  std::string signature;  // may be empty: refused when installing
};

struct Release {
  std::string version;  // without a leading "v"
  std::string notes;
  std::map<std::string, PlatformPackage, std::less<>> platforms;
};

Result<Release> parse_manifest(std::string_view text);

// Whether the release's version ("1.4.19") is newer than the installed one; an
// error when the release's version is not major.minor.patch.
Result<bool> is_newer(std::string_view release, std::string_view installed);

// The manifest's key for the platform this executable was built for, e.g. "linux-x86_64".
std::string_view platform_key();

// Only "https:" addresses are fetched; the window tests' variant may also allow "http:".
Status check_address(std::string_view url, bool allow_plain_http);

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the package
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

Result<PublicKey> parse_public_key(std::string_view base64_text);
Result<Signature> parse_signature(std::string_view base64_text);

// The key id as the signature tool prints it: the 8 bytes as a little-endian number in hex.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Checks key id, the package's signature and the global signature over the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view package);

// The trusted comment's "version:" and "platform:" fields against the manifest's entry.
Status check_trusted_comment(std::string_view comment, std::string_view version, std::string_view platform);

// verify, then check_trusted_comment: everything the signature vouches for.
Status verify_release(const PublicKey& key, const Signature& signature, std::string_view package,
                      std::string_view version, std::string_view platform);

// Checks the whole package, then unpacks it beside the folder of `executable_path`
// and exchanges the two folders. On any failure the installed folder is unchanged
// and nothing is left beside it.
Status install_folder(std::string_view package, const std::string& executable_path);

}  // namespace updater
