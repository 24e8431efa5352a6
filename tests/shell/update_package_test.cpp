#include "update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A key pair in the signature tool's file formats, made fresh for each test.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;

  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    randombytes_buf(id.data(), id.size());
  }

  std::string public_key_text() const {
    return b64("untrusted comment: minisign public key: test\n" + b64("Ed" + id + bytes(pk, sizeof pk)) + "\n");
  }

  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return bytes(sig, sizeof sig);
  }

  struct Options {
    bool prehashed = false;
    std::string key_id;   // empty: this key's
    std::string comment = "timestamp:1700000000\tfile:quelmor-to-usb.tar.gz";
    std::string shown_comment;  // empty: `comment`; else what the file claims
  };
  static Options prehashed(std::string comment = "") {
    Options o;
    o.prehashed = true;
    if (!comment.empty()) o.comment = comment;
    return o;
  }
  static Options claiming_key(std::string id) {
    Options o;
    o.key_id = id;
    return o;
  }
  static Options showing(std::string comment) {
    Options o;
    o.shown_comment = comment;
    return o;
  }

  std::string sign(std::string_view package, const Options& o) const {
    std::string message(package);
    if (o.prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()),
                         package.size(), nullptr, 0);
      message = bytes(digest, sizeof digest);
    }
    std::string sig = detached(message);
    std::string global = detached(sig + o.comment);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64((o.prehashed ? "ED" : "Ed") + (o.key_id.empty() ? id : o.key_id) + sig) + "\n" +
                       "trusted comment: " + (o.shown_comment.empty() ? o.comment : o.shown_comment) + "\n" +
                       b64(global) + "\n";
    return b64(file);
  }
};

const std::string PACKAGE = "package bytes \x01\x02 that the release carries";

TEST(UpdateSignature, VerifiesOnlyTheSignedPackageUnderTheConfiguredKey) {
  TestKey key, other;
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
      {"tampered trusted comment", key.sign(PACKAGE, TestKey::showing("timestamp:1700000000\tfile:other")),
       PACKAGE, "trusted comment"},
  };
  for (const auto& c : cases) {
    Status r = updater::verify_package(key.public_key_text(), c.signature, c.package);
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
  auto sig = updater::parse_signature(key.sign(PACKAGE, TestKey::prehashed("release 1.4.19")));
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(bytes(sig->key_id.data(), 8), key.id);
  EXPECT_EQ(sig->trusted_comment, "release 1.4.19");
}

TEST(UpdateSignature, MalformedOrMissingSignaturesAreRefused) {
  TestKey key;
  std::string sig_line = b64("Ed" + key.id + std::string(64, 'x'));
  std::string global = b64(std::string(64, 'g'));
  auto file = [](std::string text) { return b64(text); };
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
    Status r = updater::verify_package(key.public_key_text(), c.signature, PACKAGE);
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
  file.resize(configured.size());
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), configured.data(),
                              configured.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  file.resize(length);
  std::string first_line = file.substr(0, file.find('\n'));
  EXPECT_TRUE(first_line.ends_with(updater::key_id_text(key->key_id))) << first_line;
}

TEST(UpdateSignature, MalformedPublicKeysAreRefused) {
  TestKey key;
  std::string pk = bytes(key.pk, sizeof key.pk);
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
  EXPECT_EQ(r->version, "1.5.0");
  EXPECT_EQ(r->notes, "Fixes");
  ASSERT_EQ(r->platforms.size(), 2u);
  EXPECT_EQ(r->platforms.at("linux-x86_64").url, "https://example.org/a.tar.gz");
  EXPECT_EQ(r->platforms.at("linux-x86_64").signature, "c2ln");
  EXPECT_EQ(r->platforms.at("darwin-aarch64").signature, "");  // refused when installing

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

// ---- the package archive ----

struct Member {
  Member(std::string name, mode_t type = AE_IFREG, std::string content = "", std::string link = "")
      : name(std::move(name)), type(type), content(std::move(content)), link(std::move(link)) {}
  std::string name;
  mode_t type;
  std::string content;
  std::string link;  // symlink target, or hard-link target when type is AE_IFREG
};

std::string archive_of(const std::vector<Member>& members, bool gzip = true) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0755);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    else if (!m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
    archive_entry_set_size(e, m.type == AE_IFREG && m.link.empty() ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

class UpdateArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quelmor-update-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    exe = dir + "/quelmor-to-usb";
    std::ofstream(exe) << "old executable";
    fs::permissions(exe, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string dir, exe;
};

TEST_F(UpdateArchive, OnlyTheOneExecutableAsARegularFileIsAccepted) {
  const std::string exe_name = "quelmor-to-usb";
  struct Case {
    const char* name;
    std::string package;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain name", archive_of({{exe_name, AE_IFREG, "new"}}), ""},
      {"./ prefix", archive_of({{"./" + exe_name, AE_IFREG, "new"}}), ""},
      {"absolute path", archive_of({{"/usr/bin/" + exe_name, AE_IFREG, "new"}}), "absolute path"},
      {"dot dot", archive_of({{"../" + exe_name, AE_IFREG, "new"}}), "\"..\""},
      {"inner dot dot", archive_of({{"a/../" + exe_name, AE_IFREG, "new"}}), "\"..\""},
      {"symlink", archive_of({{exe_name, AE_IFLNK, "", "/bin/sh"}}), "link"},
      {"hard link", archive_of({{"other", AE_IFREG, "x"}, {exe_name, AE_IFREG, "", "other"}}), "unexpected file"},
      {"hard link alone", archive_of({{exe_name, AE_IFREG, "", "/bin/sh"}}), "link"},
      {"folder", archive_of({{exe_name, AE_IFDIR}}), "other than a regular file"},
      {"fifo", archive_of({{exe_name, AE_IFIFO}}), "other than a regular file"},
      {"other name", archive_of({{"installer.sh", AE_IFREG, "x"}}), "unexpected file: installer.sh"},
      {"a second file", archive_of({{exe_name, AE_IFREG, "new"}, {"extra", AE_IFREG, "x"}}), "unexpected file"},
      {"twice", archive_of({{exe_name, AE_IFREG, "new"}, {"./" + exe_name, AE_IFREG, "x"}}), "more than one"},
      {"empty", archive_of({}), "holds no executable"},
      {"not compressed", archive_of({{exe_name, AE_IFREG, "new"}}, false), "not a gzip-compressed tar"},
      {"not an archive", "#!/bin/sh\necho hi\n", "cannot be read"},
  };
  for (const auto& c : cases) {
    std::string out = dir + "/out";
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Status r = updater::extract_executable(c.package, fd);
    ::close(fd);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(read(out), "new") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST_F(UpdateArchive, InstallReplacesTheExecutableWhileTheRunningCopyKeepsItsFile) {
  int running = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);  // stands for the mapped running executable
  ASSERT_GE(running, 0);
  std::string content(300000, 'n');
  ASSERT_TRUE(updater::install_executable(archive_of({{"quelmor-to-usb", AE_IFREG, content}}), exe).has_value());
  EXPECT_EQ(read(exe), content);
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  char old[32] = {};
  EXPECT_EQ(::pread(running, old, sizeof old, 0), 14);
  EXPECT_STREQ(old, "old executable");
  ::close(running);
  EXPECT_EQ(files(), std::vector<std::string>{"quelmor-to-usb"});  // no temporary file left
}

TEST_F(UpdateArchive, ARefusedPackageLeavesTheExecutableAndNoTemporaryFile) {
  Status r = updater::install_executable(archive_of({{"quelmor-to-usb", AE_IFREG, "new"}, {"x", AE_IFREG, "y"}}), exe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read(exe), "old executable");
  EXPECT_EQ(files(), std::vector<std::string>{"quelmor-to-usb"});
}

}  // namespace
