/*
 * Checks the way of an update from a signed release to a replaced program folder: reading the
 * manifest and the public key, verifying signature and trusted comment, comparing versions and
 * unpacking the package over the installed folder. Keys, signatures and archives are made in
 * memory, so that a case can spoil one thing at a time. verify_package chains the signature steps,
 * while UpdateFolder supplies a scratch installation whose snapshots before and after show what an
 * install changed. The last test runs the release tool and sends its output through the same
 * steps.
 */
#include "update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "json.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;

// Reads without any conversion, so it also serves for whole packages. A missing file gives an
// empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard base64 with padding. The length macro counts the terminating NUL: three bytes need a
// buffer of five, of which four characters remain.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Takes an explicit length because keys and signatures may contain NUL bytes.
std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A key pair in the signature tool's file formats, made fresh for each test.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Eight random bytes that name the key. They are independent of the key itself, which lets a
  // test put one key's id on another key's signature.
  std::string id;

  TestKey() {
    // Has to come before the other libsodium calls. It returns 1 when the library is already
    // initialised, so anything from 0 up counts as success.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    randombytes_buf(id.data(), id.size());
  }

  std::string public_key_text() const {
    // Encoded twice. The inner line holds the algorithm mark, the id and the key, 2 + 8 + 32 = 42
    // bytes or 56 characters; the whole two-line file is then encoded again, as the configuration
    // stores it.
    return b64("untrusted comment: minisign public key: test\n" + b64("Ed" + id + bytes(pk, sizeof pk)) + "\n");
  }

  // Returns the 64 signature bytes without the message.
  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return bytes(sig, sizeof sig);
  }

  struct Options {
    // Signs a digest of the package instead of the package and marks the signature "ED" instead of
    // "Ed".
    bool prehashed = false;
    // Changes just the id written into the file; the signing key stays the same.
    std::string key_id;   // empty: this key's
    // This text is covered by the second signature.
    std::string comment = "version:1.5.0 platform:linux-x86_64 timestamp:1700000000\tfile:quelmor-to-usb.tar.gz";
    std::string shown_comment;  // empty: `comment`; else what the file claims
  };
  // An empty argument keeps the default comment. A test that wants an empty trusted comment has to
  // set the field of Options itself.
  static Options prehashed(std::string comment = "") {
    Options o;
    o.prehashed = true;
    if (!comment.empty()) o.comment = comment;
    return o;
  }
  // For a signature that is valid in itself but carries the id of another key.
  static Options claiming_key(std::string id) {
    Options o;
    o.key_id = id;
    return o;
  }
  // The second signature still covers `comment`, so a file made this way shows a text that was not
  // signed.
  static Options showing(std::string comment) {
    Options o;
    o.shown_comment = comment;
    return o;
  }

  // Builds the four-line signature file. The first signature covers the package or its digest, the
  // second ties the trusted comment to the first, and the finished file is encoded once more, the
  // form in which the manifest carries it.
  std::string sign(std::string_view package, const Options& o) const {
    std::string message(package);
    if (o.prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      // The generic hash of libsodium is BLAKE2b, used here at its full 64 bytes and without a
      // key.
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()),
                         package.size(), nullptr, 0);
      message = bytes(digest, sizeof digest);
    }
    std::string sig = detached(message);
    // Covers the signature bytes followed by the comment, so neither can be exchanged without the
    // other.
    std::string global = detached(sig + o.comment);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64((o.prehashed ? "ED" : "Ed") + (o.key_id.empty() ? id : o.key_id) + sig) + "\n" +
                       "trusted comment: " + (o.shown_comment.empty() ? o.comment : o.shown_comment) + "\n" +
                       b64(global) + "\n";
    return b64(file);
  }
};

const std::string PACKAGE = "package bytes \x01\x02 that the release carries";

// Everything the signature vouches for, as the service checks it for release 1.5.0.
Status verify_package(std::string_view public_key, std::string_view signature, std::string_view package,
                      std::string_view version = "1.5.0", std::string_view platform = "linux-x86_64") {
  // The key is read before the signature, so when both are malformed the error is the one about
  // the key.
  auto key = updater::parse_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = updater::parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  return updater::verify_release(*key, *sig, package, version, platform);
}

TEST(UpdateSignature, VerifiesOnlyTheSignedPackageUnderTheConfiguredKey) {
  // The second key makes a signature that is correct in form but belongs to someone else.
  TestKey key, other;
  // The id and the mathematics are tested apart: a foreign id on a genuine signature is reported
  // as another key, while a foreign signature under the right id fails as a mismatch. In the last
  // case the package is genuine and the shown comment even names the right version and platform,
  // yet the second signature does not cover that text.
  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::string error;  // empty: verifies
  } cases[] = {
      {"plain", key.sign(PACKAGE, {}), PACKAGE, ""},
      {"prehashed", key.sign(PACKAGE, TestKey::prehashed()), PACKAGE, ""},
      {"tampered package", key.sign(PACKAGE, {}), PACKAGE + " ", "does not match its signature"},
      {"tampered package, prehashed", key.sign(PACKAGE, TestKey::prehashed()), "x" + PACKAGE.substr(1),
       "does not match its signature"},
      {"other key id", key.sign(PACKAGE, TestKey::claiming_key("12345678")), PACKAGE, "signed with another key"},
      {"other key under our id", other.sign(PACKAGE, TestKey::claiming_key(key.id)), PACKAGE, "does not match its signature"},
      {"tampered trusted comment", key.sign(PACKAGE, TestKey::showing("version:1.5.0 platform:linux-x86_64 file:x")),
       PACKAGE, "trusted comment"},
  };
  for (const auto& c : cases) {
    Status r = verify_package(key.public_key_text(), c.signature, c.package);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(UpdateSignature, ParsesTheFieldsAndTheTrustedComment) {
  TestKey key;
  // Parsing accepts a comment without version or platform; those fields are demanded in
  // verify_release.
  auto sig = updater::parse_signature(key.sign(PACKAGE, TestKey::prehashed("release 1.4.19")));
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(bytes(sig->key_id.data(), 8), key.id);
  EXPECT_EQ(sig->trusted_comment, "release 1.4.19");
}

TEST(UpdateSignature, MalformedOrMissingSignaturesAreRefused) {
  TestKey key;
  // Right in form, 2 + 8 + 64 bytes, but not a real signature. That suffices because the expected
  // errors concern the form and have to come before any verification.
  std::string sig_line = b64("Ed" + key.id + std::string(64, 'x'));
  std::string global = b64(std::string(64, 'g'));
  auto file = [](std::string text) { return b64(text); };
  // A case with 63 instead of 64 signature bytes exists for each of the two signatures, so that
  // the length of both is checked. Blank text counts as missing, not as badly encoded.
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"empty", "", "the update has no signature"},
      {"blank", "  \n", "the update has no signature"},
      {"not base64", "not base64!", "not base64"},
      {"three lines", file("untrusted comment: x\n" + sig_line + "\ntrusted comment: y\n"), "four lines"},
      {"no untrusted comment", file("comment: x\n" + sig_line + "\ntrusted comment: y\n" + global), "untrusted"},
      {"no trusted comment", file("untrusted comment: x\n" + sig_line + "\ncomment: y\n" + global), "trusted"},
      {"unknown algorithm", file("untrusted comment: x\n" + b64("Ex" + key.id + std::string(64, 'x')) +
                                 "\ntrusted comment: y\n" + global), "unknown algorithm"},
      {"short signature", file("untrusted comment: x\n" + b64("Ed" + key.id + std::string(63, 'x')) +
                               "\ntrusted comment: y\n" + global), "signature line"},
      {"short global signature", file("untrusted comment: x\n" + sig_line + "\ntrusted comment: y\n" +
                                      b64(std::string(63, 'g'))), "global signature"},
  };
  for (const auto& c : cases) {
    Status r = verify_package(key.public_key_text(), c.signature, PACKAGE);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(UpdateSignature, TheConfiguredKeyParsesAndItsIdReadsAsTheToolPrintsIt) {
  Json app = Json::parse(read(APP_JSON_PATH));
  std::string configured = app["plugins"]["updater"]["pubkey"].get<std::string>();
  auto key = updater::parse_public_key(configured);
  ASSERT_TRUE(key.has_value()) << key.error();
  // The file's own comment names the id: "minisign public key: <ID>".
  std::string file;
  // Decoded text is shorter than its base64 form, so the encoded length is enough room; the string
  // is cut to the real length afterwards.
  file.resize(configured.size());
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), configured.data(),
                              configured.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  file.resize(length);
  std::string first_line = file.substr(0, file.find('\n'));
  // The file's comment was written by the signature tool, so this fixes the byte order and the
  // letter case in which key_id_text has to print the id.
  EXPECT_TRUE(first_line.ends_with(updater::key_id_text(key->key_id))) << first_line;
}

TEST(UpdateSignature, MalformedPublicKeysAreRefused) {
  TestKey key;
  std::string pk = bytes(key.pk, sizeof key.pk);
  // In turn: empty, an unknown algorithm mark, a key one byte short, a comment line without
  // "untrusted", and no comment line at all. All of them give the same message.
  for (std::string text : {std::string(""), b64("untrusted comment: x\n" + b64("Ex" + key.id + pk) + "\n"),
                           b64("untrusted comment: x\n" + b64("Ed" + key.id + pk.substr(1)) + "\n"),
                           b64("comment: x\n" + b64("Ed" + key.id + pk) + "\n"), b64(b64("Ed" + key.id + pk))}) {
    auto r = updater::parse_public_key(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "the configured update public key is not valid");
  }
}

TEST(UpdateManifest, ReadsVersionNotesAndPackages) {
  auto r = updater::parse_manifest(R"({"version": "v1.5.0", "notes": "Fixes",
      "platforms": {"linux-x86_64": {"url": "https://example.org/a.tar.gz", "signature": "c2ln"},
                    "darwin-aarch64": {"url": "https://example.org/b.tar.gz"}}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The leading "v" is dropped, so later comparisons work on the bare number.
  EXPECT_EQ(r->version, "1.5.0");
  EXPECT_EQ(r->notes, "Fixes");
  ASSERT_EQ(r->platforms.size(), 2u);
  EXPECT_EQ(r->platforms.at("linux-x86_64").url, "https://example.org/a.tar.gz");
  EXPECT_EQ(r->platforms.at("linux-x86_64").signature, "c2ln");
  EXPECT_EQ(r->platforms.at("darwin-aarch64").signature, "");  // refused when installing

  // A signature may be missing, as above, but one of the wrong type spoils the manifest. An entry
  // without an address does so too.
  for (const char* bad : {"", "[]", R"({"notes": "x"})", R"({"version": 2})",
                          R"({"version": "1.5.0", "platforms": []})",
                          R"({"version": "1.5.0", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})",
                          R"({"version": "1.5.0", "platforms": {"linux-x86_64": {"url": "u", "signature": 1}}})"}) {
    auto m = updater::parse_manifest(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error(), "the release manifest is not valid");
  }
}

TEST(UpdateManifest, OnlyHttpsAddressesAreFetched) {
  struct Case {
    const char* url;
    // Admits http in addition to https and nothing else: ftp and file addresses stay refused with
    // it set.
    bool plain_http_allowed;
    bool ok;
  } cases[] = {
      {"https://example.org/latest.json", false, true},
      {"HTTPS://example.org/latest.json", false, true},
      {"http://example.org/latest.json", false, false},
      {"http://127.0.0.1:8000/latest.json", true, true},
      {"ftp://example.org/latest.json", true, false},
      {"file:///etc/passwd", true, false},
      {"https:///no-host", false, false},
      {"latest.json", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::check_address(c.url, c.plain_http_allowed).has_value(), c.ok) << c.url;
}

// The parts are compared as numbers. As text, "1.10.0" would sort before "1.4.18" and "1.4.9"
// after it, and both answers would be wrong.
TEST(UpdateManifest, OnlyNewerVersionsAreOffered) {
  struct Case {
    const char* release;
    // Three outcomes: newer, not newer, or a version that cannot be read, which must not pass as
    // "not newer".
    std::optional<bool> newer;  // nullopt: an error
  } cases[] = {
      {"1.4.19", true}, {"1.5.0", true},   {"1.10.0", true}, {"2.0.0", true},
      {"1.4.18", false}, {"1.4.9", false}, {"1.5", {}},      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = updater::is_newer(c.release, "1.4.18");
    if (c.newer) {
      ASSERT_TRUE(r.has_value()) << c.release << ": " << r.error();
      EXPECT_EQ(*r, *c.newer) << c.release;
    } else {
      ASSERT_FALSE(r.has_value()) << c.release;
      EXPECT_NE(r.error().find("version is not valid"), std::string::npos) << r.error();
    }
  }
}

TEST(UpdateSignature, TheTrustedCommentBindsVersionAndPlatform) {
  TestKey key;
  struct Case {
    const char* comment;
    std::string error;  // empty: accepted for 1.5.0 on linux-x86_64
  } cases[] = {
      {"version:1.5.0 platform:linux-x86_64", ""},
      {"timestamp:1700000000\tplatform:linux-x86_64  version:v1.5.0\tfile:x.tar.gz", ""},
      {"version:1.4.17 platform:linux-x86_64", "signed for version 1.4.17, not 1.5.0"},
      {"version:1.5.0 platform:darwin-aarch64", "signed for platform darwin-aarch64, not linux-x86_64"},
      {"version:1.5.0.1 platform:linux-x86_64", "signed for version 1.5.0.1"},
      {"timestamp:1700000000 platform:linux-x86_64", "does not name the version"},
      {"version:1.5.0 timestamp:1700000000", "does not name the platform"},
      {"myversion:1.5.0 platform:linux-x86_64", "does not name the version"},
      {"version:1.5.0 platform:linux-x86_64 version:1.4.17", "names its version twice"},
      {"", "does not name the version"},
  };
  for (const auto& c : cases) {
    // Sets the field directly because one case needs an empty comment, which the prehashed helper
    // would replace with the default.
    TestKey::Options o;
    o.comment = c.comment;
    Status r = verify_package(key.public_key_text(), key.sign(PACKAGE, o), PACKAGE);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.comment << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.comment;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.comment << ": " << r.error();
    }
  }
}

// ---- the package and the installed folder ----

struct Member {
  // The defaults describe an ordinary executable file, so a case spells out just what makes its
  // entry unusual.
  Member(std::string name, mode_t type = AE_IFREG, std::string content = "", std::string link = "",
         mode_t perm = 0755)
      : name(std::move(name)), type(type), content(std::move(content)), link(std::move(link)), perm(perm) {}
  std::string name;
  // One of libarchive's AE_IF constants. A hard link has no constant of its own and is a regular
  // file with a link target.
  mode_t type;
  std::string content;
  std::string link;  // symlink target, or hard-link target when type is AE_IFREG
  // May include the set-id bits, as in 04755.
  mode_t perm;
};

// Builds a tar in memory, compressed unless asked otherwise. The output has to fit the buffer of 1
// MiB. Names go in exactly as given, which lets the cases create paths that a packing tool would
// refuse or tidy up.
std::string archive_of(const std::vector<Member>& members, bool gzip = true) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  // Writes plain ustar headers and adds pax extensions just for entries that need them.
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // For a symlink the link is its target; for another type a non-empty link makes the entry a
    // hard link.
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    else if (!m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
    // Entries without content of their own must declare size 0. With any other size the archive
    // would have to hold that many bytes for them.
    archive_entry_set_size(e, m.type == AE_IFREG && m.link.empty() ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor, so `used` is final only
  // after this and the cut to size has to come later.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// gzip of raw bytes, for tar streams written by hand.
std::string gzip_of(std::string_view data) {
  // The extra 4096 bytes leave room for the gzip framing and for data that does not shrink.
  std::string out(data.size() + 4096, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  // The raw format stores the body of one single entry without any headers, so the result is the
  // given bytes with just the gzip filter applied.
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A ustar header block that declares `octal_size` bytes and brings none.
std::string header_declaring(std::string_view name, std::string_view octal_size) {
  // Starts from zero bytes, which also end each text field that is copied in without its own
  // terminator.
  std::string h(512, '\0');
  const auto put = [&](size_t at, std::string_view v) { std::copy(v.begin(), v.end(), h.begin() + at); };
  put(0, name);
  put(100, "0000755");
  put(108, "0000000");
  put(116, "0000000");
  // An octal number in text form: the 11 digits "77777777777" stand for 8 GiB less one byte.
  put(124, octal_size);
  put(136, "00000000000");
  // The checksum is taken with its own field filled with eight blanks, so these have to be in
  // place before the sum.
  put(148, "        ");
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  // Added as unsigned bytes, as the format demands; a signed char would give another sum for bytes
  // above 127.
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  // The field then reads six octal digits, a NUL and the last of the blanks written earlier.
  h[154] = '\0';
  // Two zero blocks mark the end of a tar, so apart from the absent content the stream is
  // complete.
  return h + std::string(1024, '\0');
}

const std::string EXE = "quelmor-to-usb";

// The minimal set that a package has to hold. The prefix gives the same files as "./name", the way
// tar writes them when it packs a folder as ".".
std::vector<Member> programs(std::string prefix = "") {
  return {{prefix + EXE, AE_IFREG, "new executable"},
          {prefix + "f3write", AE_IFREG, "new f3write"},
          {prefix + "f3read", AE_IFREG, "new f3read"}};
}

// Takes the list by value, so the caller's list stays as it was; `without` does the same.
std::vector<Member> with(std::vector<Member> members, const Member& extra) {
  members.push_back(extra);
  return members;
}

std::vector<Member> without(std::vector<Member> members, std::string_view name) {
  // Compares the full member name, prefix included. A name that does not occur leaves the list
  // unchanged.
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
  return members;
}

// A scratch parent folder holding the installed folder "app" with the old programs.
class UpdateFolder : public ::testing::Test {
 public:
  // Tests with several cases call TearDown and SetUp themselves, so this has to work repeatedly on
  // the same object.
  void SetUp() override {
    char pattern[] = "/tmp/quelmor-update-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // mkdtemp has put the real name into the pattern and made the folder accessible to its owner
    // alone. The mode is widened so that the cases running as another user can reach the installed
    // folder.
    parent = pattern;
    ::chmod(parent.c_str(), 0755);
    folder = parent + "/app";
    exe = folder + "/" + EXE;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    for (std::string name : {EXE, std::string("f3write"), std::string("f3read")}) {
      // The old contents differ from the new ones in each file, so a file that was not replaced is
      // noticed.
      std::ofstream(folder + "/" + name) << "old " << name;
      fs::permissions(folder + "/" + name, fs::perms(0755));
    }
  }
  // A case may have taken the write permission from the parent; it is given back first, or the
  // entries could not be removed without root rights.
  void TearDown() override {
    ::chmod(parent.c_str(), 0755);
    fs::remove_all(parent);
  }

  // Every entry below the parent: its path, its mode and its bytes; and the
  // installed folder's inode, which tells whether it was exchanged.
  std::map<std::string, std::string> snapshot() const {
    // The keys are paths relative to the parent, so temporary files left beside the installed
    // folder show up as well as changes inside it.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(parent)) {
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      // The mode includes the file type: a folder with 0755 reads "40755", a regular file
      // "100755".
      std::string what = fmt::format("{:o}", st.st_mode);
      if (S_ISREG(st.st_mode)) what += " " + read(e.path());
      // Equal contents do not prove that the folder was left alone; an exchange for an identical
      // copy would still change this number.
      if (e.path() == folder) what += fmt::format(" inode {}", st.st_ino);
      out[e.path().lexically_relative(parent).string()] = what;
    }
    return out;
  }

  std::string parent, folder, exe;
};

TEST_F(UpdateFolder, AGoodPackageReplacesTheWholeFolder) {
  for (std::string prefix : {"", "./"}) {
    SCOPED_TRACE(prefix);
    // The framework has already run SetUp once. Its folder has to go before the next SetUp
    // overwrites the path.
    TearDown();
    SetUp();
    // Opened before the install, the descriptor keeps referring to the old file even when its name
    // later leads to another.
    int running = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);  // stands for the mapped running executable
    ASSERT_GE(running, 0);
    Status r = updater::install_folder(archive_of(programs(prefix)), exe);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::map<std::string, std::string> expected = {
        {"app", "40755"},
        {"app/" + EXE, "100755 new executable"},
        {"app/f3write", "100755 new f3write"},
        {"app/f3read", "100755 new f3read"},
    };
    auto after = snapshot();
    // Keeps "40755" and cuts off the inode number, which cannot be predicted. The full comparison
    // that follows also shows that nothing is left beside the folder.
    after["app"] = after["app"].substr(0, 5);
    EXPECT_EQ(after, expected);
    char old[32] = {};
    // 18 is the length of "old quelmor-to-usb". Reading it back in full shows that the old file
    // was replaced and not overwritten in place, which a running program depends on.
    EXPECT_EQ(::pread(running, old, sizeof old, 0), 18);
    EXPECT_STREQ(old, "old quelmor-to-usb");
    ::close(running);
  }
}

TEST_F(UpdateFolder, ARefusedPackageOrFolderLeavesEverythingAsItWas) {
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the file-size limit then fails with EFBIG
  // Content for the extra member of the archive that is cut in half.
  const std::string big(20000, 'b');
  const std::string good = archive_of(programs());
  // The first group spoils the package, the second uses a good package on a folder or system that
  // does not permit the exchange. The expected errors are fragments, so a row can name the
  // offending member without repeating the whole message.
  struct Case {
    const char* name;
    std::string package;
    std::string error;
    // Runs after the scratch folder has been made and before the first snapshot.
    std::function<void(UpdateFolder&)> prepare = nullptr;
    // Needed where permissions have to hold, since root passes over them.
    bool as_other_user = false;
    bool small_file_limit = false;  // the first write fails, as on a full disk
  } cases[] = {
      {"dot dot", archive_of(with(programs(), {"../x", AE_IFREG, "x"})), "path with \"..\": ../x"},
      {"dot dot as a program", archive_of(with(without(programs(), "f3read"), {"../app/f3read", AE_IFREG, "x"})),
       "\"..\""},
      {"inner dot dot", archive_of(with(programs(), {"a/../f3read", AE_IFREG, "x"})), "\"..\""},
      {"absolute path", archive_of(with(programs(), {"/usr/bin/f3read", AE_IFREG, "x"})), "absolute path"},
      {"symlink", archive_of(with(without(programs(), "f3read"), {"f3read", AE_IFLNK, "", "/bin/sh"})), "a link"},
      {"hard link to a member", archive_of(with(without(programs(), "f3read"), {"f3read", AE_IFREG, "", "f3write"})),
       "a link: f3read"},
      {"hard link outside", archive_of(with(without(programs(), "f3read"), {"f3read", AE_IFREG, "", "/etc/passwd"})),
       "a link"},
      {"folder", archive_of(with(programs(), {"sub", AE_IFDIR})), "other than a regular file: sub"},
      {"fifo", archive_of(with(without(programs(), "f3read"), {"f3read", AE_IFIFO})), "other than a regular file"},
      {"device", archive_of(with(without(programs(), "f3read"), {"f3read", AE_IFCHR})), "other than a regular file"},
      {"set-uid", archive_of(with(without(programs(), "f3read"), {"f3read", AE_IFREG, "x", "", 04755})),
       "a set-id file: f3read"},
      {"set-gid", archive_of(with(without(programs(), EXE), {EXE, AE_IFREG, "x", "", 02755})), "a set-id file"},
      {"not executable", archive_of(with(without(programs(), "f3write"), {"f3write", AE_IFREG, "x", "", 0644})),
       "f3write is not executable"},
      {"no f3read", archive_of(without(programs(), "f3read")), "holds no f3read"},
      {"no executable", archive_of(without(programs(), EXE)), "holds no quelmor-to-usb"},
      {"another file", archive_of(with(programs(), {"installer.sh", AE_IFREG, "x"})),
       "unexpected file: installer.sh"},
      {"a program in a subfolder", archive_of(with(without(programs(), "f3read"), {"bin/f3read", AE_IFREG, "x"})),
       "unexpected file: bin/f3read"},
      {"a program twice", archive_of(with(programs(), {"./f3write", AE_IFREG, "x"})), "a file twice: ./f3write"},
      {"empty", archive_of({}), "holds no quelmor-to-usb"},
      {"not compressed", archive_of(programs(), false), "not a gzip-compressed tar"},
      {"not an archive", "#!/bin/sh\necho hi\n", "cannot be read"},
      {"truncated gzip", [&] {
         // Half of the compressed stream is gone, so reading breaks off in the middle of the data.
         std::string p = archive_of(with(programs(), {"zz", AE_IFREG, big}));
         return p.substr(0, p.size() / 2);
       }(), "cannot be read"},
      {"truncated after the programs", [&] {
         // A gzip stream ends in an eight-byte trailer, so this takes the trailer and the last
         // four bytes of compressed data. The archive therefore has to be read to its very end
         // before anything is replaced, not just until the three programs have been seen.
         std::string p = archive_of(programs());
         return p.substr(0, p.size() - 12);
       }(), "cannot be read"},
      {"huge declared size", gzip_of(header_declaring("f3read", "77777777777")), "larger than 512 MiB once unpacked"},
      {"a foreign file in the folder", good, "app holds notes.txt, which replacing the folder would remove",
       [](UpdateFolder& t) { std::ofstream(t.folder + "/notes.txt") << "mine"; }},
      {"a subfolder in the folder", good, "holds data", [](UpdateFolder& t) { fs::create_directory(t.folder + "/data"); }},
      {"a parent the user cannot write", good, "Permission denied (os error 13)",
       [](UpdateFolder& t) { ::chmod(t.parent.c_str(), 0555); }, true},
      // Unpacked in full, then the exchange is refused: a shared sticky parent and
      // an installed folder that belongs to someone else.
      {"an exchange the system refuses", good, "replacing the folder: Operation not permitted",
       [](UpdateFolder& t) { ::chmod(t.parent.c_str(), 01777); }, true},
      {"a write that fails", good, "unpacking: File too large", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.prepare) c.prepare(*this);
    // Taken after the preparation, so that the case's own change does not count as damage.
    auto before = snapshot();
    Status r;
    // A user other than root: the parent's permissions then hold for this thread.
    struct rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    if (c.small_file_limit) {
      struct rlimit small = limit;
      // Four bytes are fewer than any of the new programs holds. Just the soft limit is lowered,
      // which lets the old value be restored; the limit applies to the whole process, so that
      // happens right after the install.
      small.rlim_cur = 4;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // On Linux setfsuid affects the calling thread alone. The changed user ends with this thread,
    // and the rest of the test keeps its rights for snapshots and cleaning up. The join makes it
    // valid to read r afterwards.
    std::thread([&] {
      // Leaving user 0 this way also drops the capabilities that override file permissions. It
      // takes a privileged process, and setfsuid reports no error when the change is refused.
      if (c.as_other_user) ::setfsuid(65534);
      r = updater::install_folder(c.package, exe);
    }).join();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // Covers the contents, modes and inode of the folder and any leftovers in the parent, so a
    // refusal has to clean up what it had already unpacked.
    EXPECT_EQ(snapshot(), before);
  }
}

// ---- the release tool ----

struct Spawned {
  // Stays -1 when the program could not be started. Otherwise it is the wait status, which is 0
  // for a normal exit with code 0.
  int status = -1;
  std::string out, err;
};

// Takes the arguments by value because the C interface wants writable pointers; they point into
// this copy, which lives until the program has ended.
Spawned spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Spawned r;
  gchar *out = nullptr, *err = nullptr;
  GError* error = nullptr;
  // Without a search flag PATH is not consulted, so callers give the full path of the program. On
  // failure the two output pointers are not used and the error text takes the place of the error
  // output.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &r.status, &error)) {
    r.err = error->message;
    g_error_free(error);
    return r;
  }
  r.out = out;
  r.err = err;
  g_free(out);
  g_free(err);
  return r;
}

TEST(ReleaseTool, ItsPackageVerifiesForItsVersionAndPlatformAndInstalls) {
  char pattern[] = "/tmp/quelmor-release-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string scratch = pattern;
  // Removes the scratch folder on each way out, also when a failed assertion leaves the test
  // early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{scratch};
  const std::string tool = RELEASE_TOOL_PATH;

  // Without a password neither this tool nor minisign has to ask for one, which would not work in
  // an unattended run.
  Spawned keygen = spawn({"/usr/bin/python3", tool, "keygen", scratch + "/keys", "--no-password"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The tool prints the public key in the form of the configuration setting; the trim takes off
  // the line end.
  std::string setting(text::trim(keygen.out));
  // The length fits a comment line with a 16-digit id, 57 bytes with its line end, and a key line
  // of 56 characters and its line end: 114 bytes, which base64 turns into 152.
  EXPECT_EQ(setting.size(), 152u) << setting;
  const std::string secret = scratch + "/keys/quelmor-update.key";

  fs::create_directory(scratch + "/release");
  for (std::string name : {EXE, std::string("f3write"), std::string("f3read")}) {
    // Each program gets its own text, so files mixed up while packing or installing would be
    // noticed.
    std::ofstream(scratch + "/release/" + name) << "#!/bin/sh\necho " << name << "\n";
    fs::permissions(scratch + "/release/" + name, fs::perms(0755));
  }
  Spawned pack = spawn({"/usr/bin/python3", tool, "pack", scratch + "/release", "--version", "1.5.0", "--platform",
                  "linux-x86_64", "--url", "https://example.org/pkg.tar.gz", "--secret-key", secret, "--out",
                  scratch + "/out", "--notes", "Faster"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // The file name is made up of program, version and platform as given to the tool.
  const std::string package_path = scratch + "/out/quelmor-to-usb-1.5.0-linux-x86_64.tar.gz";
  const std::string package = read(package_path);
  auto manifest = updater::parse_manifest(read(scratch + "/out/latest.json"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "1.5.0");
  EXPECT_EQ(manifest->notes, "Faster");
  const std::string signature = manifest->platforms.at("linux-x86_64").signature;
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://example.org/pkg.tar.gz");

  // minisign signing the same package under other trusted comments.
  const auto signed_with = [&](std::string comment) {
    Spawned s = spawn({"/usr/bin/minisign", "-S", "-s", secret, "-m", package_path, "-x", scratch + "/other.minisig", "-t",
                 comment});
    EXPECT_EQ(s.status, 0) << s.err;
    std::string file = read(scratch + "/other.minisig");
    return b64(file);
  };
  // The signature is genuine in each row. The refusals come from the signed comment alone: it
  // names another version or platform than the one asked for, or leaves the field out.
  struct Case {
    const char* name;
    std::string signature, version, platform;
    std::string error;  // empty: verifies
  } cases[] = {
      {"as released", signature, "1.5.0", "linux-x86_64", ""},
      {"served as another version", signature, "1.5.1", "linux-x86_64", "signed for version 1.5.0, not 1.5.1"},
      {"served for another platform", signature, "1.5.0", "darwin-aarch64",
       "signed for platform linux-x86_64, not darwin-aarch64"},
      {"no version field", signed_with("timestamp:1700000000 platform:linux-x86_64"), "1.5.0", "linux-x86_64",
       "does not name the version"},
      {"no platform field", signed_with("version:1.5.0 timestamp:1700000000"), "1.5.0", "linux-x86_64",
       "does not name the platform"},
  };
  for (const auto& c : cases) {
    // The key here is the setting printed by the tool, so the tool's key format is checked against
    // parse_public_key as well.
    Status r = verify_package(setting, c.signature, package, c.version, c.platform);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }

  // What the tool packs is what the service installs.
  fs::create_directory(scratch + "/installed");
  // Just the main program is present, so this also covers an installed folder that lacks the two
  // other programs.
  std::ofstream(scratch + "/installed/" + EXE) << "old";
  Status installed = updater::install_folder(package, scratch + "/installed/" + EXE);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  for (std::string name : {EXE, std::string("f3write"), std::string("f3read")})
    EXPECT_EQ(read(scratch + "/installed/" + name), read(scratch + "/release/" + name)) << name;
}

}  // namespace
