#pragma once
// The update service's work that needs no display: the release manifest, the
// signature tool's key and signature files, and the package and its installation.
//
// Release manifest (JSON, at the configured endpoint):
//   {"version": "1.4.19", "notes": "…", "platforms": {"linux-x86_64": {"url": "https://…/pkg.tar.gz",
//                                                                    "signature": "<base64 of the .sig file>"}}}
//
// Public key (the build setting) = base64 of a two-line text:
//   untrusted comment: …
//   base64( "Ed" | key id (8) | Ed25519 public key (32) )
// Signature = base64 of a four-line text:
//   untrusted comment: …
//   base64( "Ed" or "ED" | key id (8) | Ed25519 signature (64) )   "ED": over BLAKE2b-512(package)
//   trusted comment: <text>
//   base64( Ed25519 signature (64) over signature(64) | text )      the global signature
//
// Package: a gzip-compressed tar holding exactly one regular file, the new executable,
// named EXECUTABLE_NAME (optionally "./"-prefixed). Nothing else is accepted: no
// folders, links, devices, absolute paths or "..". Installing replaces the running
// executable by a rename on the same file system, so the running process keeps its
// old file and the next start (restart) runs the new one.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "result.hpp"

namespace updater {

inline constexpr std::string_view EXECUTABLE_NAME = "quelmor-to-usb";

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

// parse_public_key + parse_signature + verify.
Status verify_package(std::string_view public_key_base64, std::string_view signature_base64, std::string_view package);

// Writes the package's one executable to `fd`, refusing every other kind of content.
Status extract_executable(std::string_view package, int fd);

// Extracts into a temporary file beside `executable_path` and renames it over that path.
Status install_executable(std::string_view package, const std::string& executable_path);

}  // namespace updater
