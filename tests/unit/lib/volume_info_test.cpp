/*
 * Checks that volume detection finds file-system names, labels and sizes in the leading bytes of a
 * device, and that volume records built from those bytes or from diskutil's plist give the
 * expected JSON. One fixture has a Python script make real images once and compares detection with
 * the script's expected.json. The other signature tests start from zeroed buffers and write in
 * just the fields a rule depends on, often comparing the one-line text from dump. The closing
 * tests go through get_volume_info and need the operations registry to be free when they start.
 */
#include "volume_info.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <tuple>

#include "operations.hpp"
#include "process.hpp"

namespace {

using volume_info::detect_signature;
using volume_info::Signature;
using volume_info::SIGNATURE_BYTES;
using volume_info::VolumeInfo;
using Buffer = std::vector<uint8_t>;

// Zeros alone match no signature, as NearMissesAndShortBuffersAreNothing checks, so a match comes
// from the bytes a test writes in.
Buffer blank() { return Buffer(SIGNATURE_BYTES, 0); }

// There is no bounds check: offset plus length must stay inside the buffer. No terminator is
// added, so a short text leaves the bytes behind it as they were.
void put(Buffer& b, size_t offset, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Writes the low width bytes, least significant first: 0x0200 at width 4 becomes 00 02 00 00.
// Higher bytes of value are dropped. Width must not exceed 8, since shifting a 64-bit value by 64
// is undefined.
void put_le(Buffer& b, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An absent field prints as "-", which keeps an unknown size (total=-) apart from a size of zero
// (total=0).
std::string dump(const std::optional<Signature>& s) {
  if (!s) return "none";
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  return fmt::format("{} label={} total={} used={}", s->filesystem, opt(s->label), opt(s->total_bytes),
                     opt(s->used_bytes));
}

// --- The real thing: images made by the file systems' own tools ---------------

class SignatureImages : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the images are made a single time and the
  // tests read them.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quelmor-volumes-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    dir_ = mkdtemp(tmpl);
    // The script is found relative to this source file, so the working directory of the test run
    // does not matter.
    auto script = std::filesystem::path(__FILE__).parent_path() / "../../integration/volume_fixtures.py";
    auto made = process::run({"/usr/bin/python3", script.string(), dir_});
    // Tells apart a process that could not be run (made.error()) and a script that ran and failed
    // (its error output). The assertion also returns here, so a missing expected.json is not
    // parsed.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    std::ifstream in(dir_ + "/expected.json");
    expected_ = Json::parse(in);
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports failure through it instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Reads exactly as many bytes as detection wants. An image that is too short is reported under
  // its name; without the count check its tail would pass as zeros.
  static Buffer start_of(const std::string& name) {
    std::ifstream in(dir_ + "/" + name + ".img", std::ios::binary);
    Buffer b(SIGNATURE_BYTES);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(SIGNATURE_BYTES)) << name;
    return b;
  }
  // Static because the suite's set-up and tear-down are static and run without a test object.
  static inline std::string dir_;
  static inline Json expected_;
};

TEST_F(SignatureImages, EachFileSystemGivesItsNameLabelAndSizes) {
  // An empty or truncated expectation file would let the loop below pass without checking much.
  ASSERT_GE(expected_.size(), 12u);
  for (auto& [name, want] : expected_.items()) {
    SCOPED_TRACE(name);
    auto got = detect_signature(start_of(name));
    // A null entry marks an image that must not be recognised. The continue is needed because the
    // lines below read fields that such an entry does not have.
    if (want.is_null()) {
      EXPECT_FALSE(got) << dump(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->filesystem, want["filesystem"].get<std::string>());
    // A JSON null must become an empty optional. An empty string would be a different answer: a
    // label that exists but has no text.
    auto opt_text = [](const Json& j) { return j.is_null() ? std::nullopt : std::optional(j.get<std::string>()); };
    auto opt_size = [](const Json& j) { return j.is_null() ? std::nullopt : std::optional(j.get<uint64_t>()); };
    EXPECT_EQ(got->label, opt_text(want["label"]));
    EXPECT_EQ(got->total_bytes, opt_size(want["total"]));
    EXPECT_EQ(got->used_bytes, opt_size(want["used"]));
  }
}

// --- Hand-made bytes for the rules the tools do not vary -------------------------

Buffer ext_superblock(uint8_t compat, uint32_t incompat, uint16_t ro_compat) {
  auto b = blank();
  // The superblock starts at byte 0x400, so a field at 0x438 is offset 0x38 within it. The magic
  // number 0xEF53 is stored low byte first.
  b[0x438] = 0x53;
  b[0x439] = 0xEF;
  put_le(b, 0x404, 8192, 4);  // blocks
  put_le(b, 0x40C, 7168, 4);  // free blocks
  // The field counts doublings of 1024, so 0 means 1024 << 0. The defaults then give 8192 * 1024 =
  // 8388608 bytes in total and (8192 - 7168) * 1024 = 1048576 bytes in use.
  b[0x418] = 0;               // 1 KiB blocks
  b[0x45C] = compat;
  put_le(b, 0x460, incompat, 4);
  put_le(b, 0x464, ro_compat, 2);
  return b;
}

// An ext4 feature in either the incompat or the ro_compat bits outranks the journal bit, so 0x0200
// gives EXT4 even with compat 0. Without such a feature, compat 4 makes the difference between
// EXT3 and EXT2. The rows around 0x10000 pin the edges of the mask: bit 16 counts, while bits 10
// to 14 and bit 24 do not.
TEST(VolumeSignature, ExtVersionFollowsTheFeatureBits) {
  struct Case {
    uint8_t compat;
    uint32_t incompat;
    uint16_t ro_compat;
    const char* version;
  } cases[] = {
      {0, 0, 0, "EXT2"},
      {4, 0x0002, 0x0003, "EXT3"},  // journal, filetype, sparse_super + large_file
      {4, 0x0040, 0, "EXT4"},       // extents
      {0, 0x0200, 0, "EXT4"},       // flex_bg without a journal
      {0, 0x10000, 0, "EXT4"},      // a bit from the third incompat byte
      {4, 0x7C00, 0, "EXT3"},       // bits 10 to 14 do not make ext4
      {0, 0x1000000, 0, "EXT2"},    // beyond the 24 bits looked at
      {0, 0, 0x0008, "EXT4"},       // huge_file
      {0, 0, 0x0400, "EXT4"},       // metadata_csum
      {4, 0, 0x0001, "EXT3"},       // sparse_super alone
  };
  for (const auto& c : cases) {
    auto info = volume_info::extract_ext_info(ext_superblock(c.compat, c.incompat, c.ro_compat));
    ASSERT_TRUE(info);
    // Without the cast to int, the uint8_t would be printed as a character.
    EXPECT_EQ(info->version, c.version) << std::hex << int(c.compat) << " " << c.incompat << " " << c.ro_compat;
  }
}

// The block size is 1024 << log_block_size, accepted up to 6 (64 KiB). The row with 0x42 would
// look like a valid 2 if just its low six bits were kept, and 0x36 is 54, where 2^10 << 54 leaves
// 64 bits. With 8193 free of 8192 blocks the total still holds, but the subtraction would go below
// zero, so used is dropped.
TEST(VolumeSignature, ExtSizesNeedABlockSizeTheFormatAllowsAndNeverWrap) {
  struct Case {
    uint32_t log_block_size;
    uint32_t blocks;
    uint32_t free_blocks;
    std::optional<uint64_t> total;
    std::optional<uint64_t> used;
  } cases[] = {
      {2, 8192, 7168, 8192u * 4096, 1024u * 4096},
      {6, 0xFFFFFFFF, 0, 0xFFFFFFFFull << 16, 0xFFFFFFFFull << 16},  // the largest: 64 KiB blocks
      {7, 8192, 7168, std::nullopt, std::nullopt},
      {0x42, 8192, 7168, std::nullopt, std::nullopt},  // no low bits taken out of a wider field
      {0x36, 8192, 7168, std::nullopt, std::nullopt},  // 1 KiB << 54 would wrap to 0
      {0xFFFFFFFF, 8192, 7168, std::nullopt, std::nullopt},
      {0, 8192, 8193, 8192u * 1024, std::nullopt},  // more free blocks than blocks
  };
  for (const auto& c : cases) {
    // Incompat 0x40 makes this EXT4. Together with the label it shows that a refused size costs
    // neither the name nor the label.
    auto b = ext_superblock(0, 0x40, 0);
    put(b, 0x478, "KEPT");
    // These three writes replace the defaults set by ext_superblock, so they have to follow the
    // call. The full four-byte width matters for values such as 0xFFFFFFFF.
    put_le(b, 0x418, c.log_block_size, 4);
    put_le(b, 0x404, c.blocks, 4);
    put_le(b, 0x40C, c.free_blocks, 4);
    auto got = detect_signature(b);
    ASSERT_TRUE(got) << c.log_block_size;
    EXPECT_EQ((std::tuple{got->filesystem, got->label, got->total_bytes, got->used_bytes}),
              (std::tuple{std::string("EXT4"), std::optional<std::string>("KEPT"), c.total, c.used}))
        << c.log_block_size << " " << c.blocks << " " << c.free_blocks;
  }
}

// The identifier is eight characters including its trailing blanks. No used size or label is set
// up here.
Buffer ntfs_boot_sector(uint16_t sector, uint8_t cluster_code, uint64_t sectors) {
  auto b = blank();
  put(b, 3, "NTFS    ");
  put_le(b, 0x0B, sector, 2);
  b[0x0D] = cluster_code;
  put_le(b, 0x28, sectors, 8);
  return b;
}

// The size is sector size times sector count; the cluster code does not enter the product but must
// be plausible. Codes up to 128 must be powers of two, and high codes mean 2^(256 - code) sectors:
// 244 gives 2^12 * 512 = 2 MiB and passes, 243 gives 4 MiB and does not. Sector sizes 256 and 4096
// pass, whereas 128, 8192 and the uneven 768 fail. A refused geometry still leaves the name NTFS.
TEST(VolumeSignature, NtfsSizeOnlyFromAGeometryTheFormatCanHave) {
  // ALL / 4096 is 2^52 - 1, the largest count whose product with 4096 fits: 2^64 - 4096. One
  // sector more would be exactly 2^64, which wraps to 0.
  constexpr uint64_t ALL = ~uint64_t{0};
  struct Case {
    uint16_t sector;
    uint8_t cluster_code;
    uint64_t sectors;
    std::optional<uint64_t> size;
  } cases[] = {
      {512, 8, 20000, 512u * 20000},
      {256, 1, 3, 768},
      {4096, 128, uint64_t{1} << 32, uint64_t{1} << 44},  // 512 KiB clusters, sectors beyond 32 bits
      {512, 244, 100, 51200},                              // 2^12 sectors of 512 bytes: 2 MiB clusters
      {4096, 253, 100, 409600},                            // 2^3 sectors
      {0xFFFF, 8, ALL, std::nullopt},                      // would wrap to 18446744073709486081
      {0, 8, 100, std::nullopt},
      {128, 8, 100, std::nullopt},
      {768, 8, 100, std::nullopt},
      {8192, 8, 100, std::nullopt},
      {512, 0, 100, std::nullopt},
      {512, 3, 100, std::nullopt},
      {512, 129, 100, std::nullopt},
      {512, 239, 100, std::nullopt},
      {512, 243, 100, std::nullopt},  // 4 MiB clusters
      {512, 254, 100, std::nullopt},
      {512, 255, 100, std::nullopt},
      {512, 8, 0, std::nullopt},
      {4096, 8, ALL / 4096 + 1, std::nullopt},  // beyond 64 bits
      {4096, 8, ALL / 4096, ALL / 4096 * 4096},
  };
  for (const auto& c : cases) {
    auto got = detect_signature(ntfs_boot_sector(c.sector, c.cluster_code, c.sectors));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->filesystem, "NTFS");
    EXPECT_EQ(got->total_bytes, c.size) << c.sector << " " << int(c.cluster_code) << " " << c.sectors;
  }
}

// The label field is 16 bytes at 0x478, and an all-zero field means no label rather than an empty
// one.
TEST(VolumeSignature, ExtLabelStopsAtTheFirstZeroAndReadsBytesAsLatin1) {
  auto b = ext_superblock(0, 0, 0);
  EXPECT_EQ(volume_info::extract_ext_info(b)->label, std::nullopt);
  // The byte 0xE4 is not valid UTF-8 by itself and comes out as the two-byte form of U+00E4. The
  // trailing blank stays, unlike in FAT labels, which are trimmed.
  put(b, 0x478, "Daten\xE4 \0junk");
  EXPECT_EQ(volume_info::extract_ext_info(b)->label, "Daten\u00e4 ");
  put(b, 0x478, "ABCDEFGHIJKLMNOPQRST");  // all 16 bytes used, nothing beyond
  EXPECT_EQ(volume_info::extract_ext_info(b)->label, "ABCDEFGHIJKLMNOP");
}

// Trimming comes before the comparison with "NO NAME", so the padded "  NO NAME  " also means no
// label. The comparison covers the whole trimmed text, which is why "NO NAMEX" remains a label.
TEST(VolumeSignature, FatLabelIsTrimmedAndNoNameMeansNone) {
  using namespace std::literals;
  struct Case {
    // The sv suffix keeps the literal's full length. A view made from a plain char pointer would
    // end at the first zero byte and reduce the last row to "A".
    std::string_view field;
    std::optional<std::string> label;
  } cases[] = {
      {"NO NAME    "sv, std::nullopt},
      {"           "sv, std::nullopt},
      {"  NO NAME  "sv, std::nullopt},
      {"NO NAMEX   "sv, "NO NAMEX"},
      {"  MY STICK "sv, "MY STICK"},
      {"\xA0" "CAF\xC9\x85\t    "sv, "CAF\u00c9"},  // no-break space, NEL and tab are white space
      {"A\0\0\0\0\0\0\0\0\0B"sv, "A\0\0\0\0\0\0\0\0\0B"s},  // zero bytes are not white space
  };
  for (const auto& c : cases) {
    // Catches a miscounted literal, which would leave zero bytes in the field; these are not
    // trimmed and would change the result.
    ASSERT_EQ(c.field.size(), 11u);
    Buffer b(64, 0);
    put(b, 0x2B, c.field);
    EXPECT_EQ(volume_info::extract_fat_label(b, 0x2B), c.label) << c.field;
  }
}

// The field at 0x2B ends after byte 54. A buffer of exactly 54 bytes gives no label, and one of 55
// does. An offset far outside the buffer must answer with nothing instead of reading there.
TEST(VolumeSignature, FatLabelNeedsMoreThanItsElevenBytes) {
  Buffer b(0x2B + 11, 'X');
  EXPECT_EQ(volume_info::extract_fat_label(b, 0x2B), std::nullopt);
  b.push_back(0);
  EXPECT_EQ(volume_info::extract_fat_label(b, 0x2B), "XXXXXXXXXXX");
  EXPECT_EQ(volume_info::extract_fat_label(b, 1000), std::nullopt);
}

// The first volume descriptor sits at 0x8000, which is sector 16 of 2048 bytes. Its 32-byte label
// field is filled with blanks before the label goes in, so a short label ends in padding and an
// empty one is all blanks. A label longer than 32 bytes would run into the next fields.
Buffer iso(uint8_t type, uint32_t blocks, uint16_t block_size, std::string_view label) {
  auto b = blank();
  b[0x8000] = type;
  put(b, 0x8001, "CD001");
  b[0x8006] = 1;
  put(b, 0x8028, std::string(32, ' '));
  put(b, 0x8028, label);
  put_le(b, 0x8000 + 80, blocks, 4);
  put_le(b, 0x8000 + 128, block_size, 2);
  return b;
}

// The size is blocks times block size, 1000 * 2048 = 2048000, and used equals total here. A zero
// in either factor means no size rather than a size of 0, while the label is still read.
TEST(VolumeSignature, IsoSizeNeedsAPrimaryDescriptorWithANonZeroSize) {
  struct Case {
    Buffer bytes;
    std::string want;
  } cases[] = {
      {iso(1, 1000, 2048, "LINUX_LIVE"), "ISO 9660 label=LINUX_LIVE total=2048000 used=2048000"},
      // A boot record first: still ISO 9660, but without a size of its own.
      {iso(0, 1000, 2048, "BOOTABLE"), "ISO 9660 label=BOOTABLE total=- used=-"},
      {iso(1, 0, 2048, ""), "ISO 9660 label=- total=- used=-"},
      {iso(1, 1000, 0, "  PADDED  "), "ISO 9660 label=PADDED total=- used=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(detect_signature(c.bytes)), c.want);
}

// Each buffer carries two valid signatures, and the expected name shows which is looked for first:
// NTFS before ext, ext before FAT, FAT before ISO 9660, exFAT before Btrfs, Btrfs before XFS.
// Reordering the checks in detect_signature breaks one of these lines.
TEST(VolumeSignature, TestsRunInTheirOrderAndTheFirstMatchWins) {
  auto ntfs_and_ext = ext_superblock(0, 0, 0);
  put(ntfs_and_ext, 3, "NTFS    ");
  put_le(ntfs_and_ext, 0x0B, 512, 2);
  ntfs_and_ext[0x0D] = 8;
  put_le(ntfs_and_ext, 0x28, 0x100000000ULL, 8);  // sector counts beyond 32 bits
  // 2^32 sectors of 512 bytes are 2^41 = 2199023255552 bytes. A sector count cut to 32 bits would
  // be 0 and give no size.
  EXPECT_EQ(dump(detect_signature(ntfs_and_ext)), "NTFS label=- total=2199023255552 used=-");

  auto ext_and_fat = ext_superblock(4, 0, 0);
  put(ext_and_fat, 0x52, "FAT32   ");
  EXPECT_EQ(detect_signature(ext_and_fat)->filesystem, "EXT3");

  auto fat_and_iso = iso(1, 10, 2048, "X");
  // One write fills two fields: the 11-byte label at 0x2B and, since 0x2B + 11 = 0x36, the type
  // text right behind it. The ISO size must not show up in the FAT16 result.
  put(fat_and_iso, 0x2B, "NO NAME    FAT16   ");
  EXPECT_EQ(dump(detect_signature(fat_and_iso)), "FAT16 label=- total=- used=-");

  auto exfat_and_btrfs = blank();
  put(exfat_and_btrfs, 3, "EXFAT   ");
  put(exfat_and_btrfs, 0x10040, "_BHRfS_M");
  EXPECT_EQ(detect_signature(exfat_and_btrfs)->filesystem, "exFAT");

  auto btrfs_and_xfs = blank();
  put(btrfs_and_xfs, 0, "XFSB");
  put(btrfs_and_xfs, 0x10040, "_BHRfS_M");
  EXPECT_EQ(detect_signature(btrfs_and_xfs)->filesystem, "Btrfs");
}

// Identifiers must match in full, padding included: a changed last character or a missing blank is
// enough to refuse them.
TEST(VolumeSignature, NearMissesAndShortBuffersAreNothing) {
  auto fat = [](std::string_view at36) {
    auto b = blank();
    put(b, 0x36, at36);
    return b;
  };
  auto at3 = [](std::string_view oem) {
    auto b = blank();
    put(b, 3, oem);
    return b;
  };
  auto xfs_no_label = blank();
  put(xfs_no_label, 0, "XFSB");
  auto only_magic_low = blank();
  // Just one of the two magic bytes is set, so a check of a single byte would wrongly report ext
  // here.
  only_magic_low[0x438] = 0x53;

  EXPECT_EQ(dump(detect_signature(fat("FAT16  X"))), "none");
  EXPECT_EQ(dump(detect_signature(fat("FAT   16"))), "none");
  EXPECT_EQ(dump(detect_signature(at3("NTFS   "))), "none");
  EXPECT_EQ(dump(detect_signature(at3("EXFAT\0\0\0"))), "none");
  EXPECT_EQ(dump(detect_signature(only_magic_low)), "none");
  // The four magic bytes are enough for the name. The zeroed label and size fields come out as
  // absent.
  EXPECT_EQ(dump(detect_signature(xfs_no_label)), "XFS label=- total=- used=-");
  EXPECT_EQ(dump(detect_signature(blank())), "none");

  auto ntfs = at3("NTFS    ");
  // The NTFS identifier lies in the first bytes and is still there, yet a buffer one byte short is
  // refused as a whole.
  ntfs.resize(SIGNATURE_BYTES - 1);
  EXPECT_EQ(dump(detect_signature(ntfs)), "none");
}

// --- Records ------------------------------------------------------------------

std::string plist_of(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  // Values are pasted in as ready-made XML, so callers wrap them with str or num first.
  for (const auto& [key, value] : entries) text += "\t<key>" + key + "</key>\n\t" + value + "\n";
  return text + "</dict>\n</plist>\n";
}
// The text is not escaped, so it must not contain "<" or "&".
std::string str(std::string_view s) { return fmt::format("<string>{}</string>", s); }
std::string num(uint64_t n) { return fmt::format("<integer>{}</integer>", n); }

// The name comes from the signature's label, then diskutil's VolumeName, then the file system plus
// " Volume". The bytes come from the signature's total, then TotalSize, then null. Sizes are shown
// in units of 1024: 12283904 / 1048576 gives 11.71 MB.
TEST(VolumeRecord, SignatureRecordsShowSizesAndFallBackToDiskutilForTheRest) {
  auto with_name = plist_of({{"VolumeName", str("FROM DISKUTIL")}, {"TotalSize", num(16777216)}});
  // The limit is inclusive: a total of 4096000 is kept and 4096001 is refused. A refused total
  // takes the used size with it. With an empty plist there is no device size to compare against,
  // so the signature's size stands.
  auto small_device = plist_of({{"TotalSize", num(4096000)}});
  struct Case {
    Signature signature;
    std::string plist;
    std::string json;
  } cases[] = {
      {{"EXT4", "data", 8388608, 1048576}, with_name,
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"EXT4 (1.00 MB / 8.00 MB belegt)","name":"data","bytes":8388608})j"},
      {{"NTFS", std::nullopt, 12283904, std::nullopt}, with_name,
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"NTFS (11.71 MB)","name":"FROM DISKUTIL","bytes":12283904})j"},
      {{"exFAT", std::nullopt, std::nullopt, std::nullopt}, with_name,
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"exFAT","name":"FROM DISKUTIL","bytes":16777216})j"},
      {{"FAT16", std::nullopt, std::nullopt, std::nullopt}, "",
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"FAT16","name":"FAT16 Volume","bytes":null})j"},
      {{"ISO 9660", "LIVE", 1023, 1023}, "",
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"ISO 9660 (1023 B / 1023 B belegt)","name":"LIVE","bytes":1023})j"},
      // Sizes beyond the device are no sizes; the device's own stands in.
      {{"EXT4", "data", 4096001, 1048576}, small_device,
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"EXT4","name":"data","bytes":4096000})j"},
      {{"EXT4", "data", 4096000, 1048576}, small_device,
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"EXT4 (1.00 MB / 3.91 MB belegt)","name":"data","bytes":4096000})j"},
      {{"NTFS", std::nullopt, 18446744073709486081u, std::nullopt}, small_device,
       R"j({"identifier":"disk4s1","mount_point":"","filesystem":"NTFS","name":"NTFS Volume","bytes":4096000})j"},
  };
  for (const auto& c : cases) {
    auto volume = volume_info::volume_from_signature_result("disk4s1", c.signature, c.plist);
    // Comparing the serialised text also pins the order of the keys and that an unknown size is
    // written as null instead of being left out.
    EXPECT_EQ(volume_info::to_json(volume).dump(), c.json);
  }
}

// Ordinary volumes take TotalSize (15931539456, not the 1 in VolumeTotalSpace). Optical ones take
// VolumeTotalSpace first (733, not 2), fall back to TotalSize, and get the prefix "ISO:". A volume
// without a name is called "USB-Volume". A file-system name that is not among the known ones gives
// no volume, even when it is mounted.
TEST(VolumeRecord, DiskutilVolumesMustBeMountedWithAKnownFileSystem) {
  // The mount point must exist on the machine running the test, so a directory that is there
  // anyway is used.
  auto here = std::filesystem::temp_directory_path().string();
  // Returns two plist texts in a row, the mount point in the first and the other keys in the
  // second. The cases rely on keys being found in both.
  auto mounted = [&](std::initializer_list<std::pair<std::string, std::string>> more) {
    std::string text = plist_of({{"MountPoint", str(here)}});
    text += plist_of(more);
    return text;
  };
  struct Case {
    const char* what;
    std::string plist;
    std::string json;  // "none" when diskutil shows no usable volume
  } cases[] = {
      {"FAT32 stick",
       mounted({{"FilesystemName", str("MS-DOS FAT32")}, {"VolumeName", str("STICK")}, {"TotalSize", num(15931539456)},
                {"VolumeTotalSpace", num(1)}}),
       fmt::format(R"j({{"identifier":"disk4s1","mount_point":"{}","filesystem":"MS-DOS FAT32","name":"STICK","bytes":15931539456}})j", here)},
      {"optical, VolumeTotalSpace first",
       mounted({{"FilesystemName", str("ISO 9660")}, {"TotalSize", num(2)}, {"VolumeTotalSpace", num(733)}}),
       fmt::format(R"j({{"identifier":"disk4s1","mount_point":"{}","filesystem":"ISO:ISO 9660","name":"USB-Volume","bytes":733}})j", here)},
      {"UDF without VolumeTotalSpace", mounted({{"FilesystemUserVisibleName", str("UDF")}, {"TotalSize", num(9)}}),
       fmt::format(R"j({{"identifier":"disk4s1","mount_point":"{}","filesystem":"ISO:UDF","name":"USB-Volume","bytes":9}})j", here)},
      {"Content as the last resort", mounted({{"Content", str("Apple_HFS")}}),
       fmt::format(R"j({{"identifier":"disk4s1","mount_point":"{}","filesystem":"Apple_HFS","name":"USB-Volume","bytes":null}})j", here)},
      {"an added driver's file system", mounted({{"FilesystemName", str("ufsd_NTFS")}, {"TotalSize", num(9)}}), "none"},
      {"the names are case-sensitive", mounted({{"FilesystemName", str("fat32")}}), "none"},
      {"no file-system name", mounted({{"TotalSize", num(9)}}), "none"},
      {"not mounted", plist_of({{"FilesystemName", str("MS-DOS FAT32")}}), "none"},
      {"mount point gone",
       plist_of({{"MountPoint", str("/nonexistent/quelmor-volume")}, {"FilesystemName", str("MS-DOS FAT32")}}), "none"},
  };
  for (const auto& c : cases) {
    auto volume =
        volume_info::volume_from_plist(volume_info::OPTICAL_NAMES, volume_info::KNOWN_NAMES, "disk4s1", c.plist);
    EXPECT_EQ(volume ? volume_info::to_json(*volume).dump() : "none", c.json) << c.what;
  }
}

// A match may begin inside a word, so "rdisk3s2" gives disk3s2, and it ends after the first slice
// number, so "disk2s1s4" gives disk2s1. Candidates lacking a digit in either place, such as
// "diskXs1" and "disk5s", are passed over and the search goes on.
TEST(VolumeListing, PartitionIdentifierIsTheFirstDiskNsMInTheLine) {
  struct Case {
    const char* line;
    std::optional<std::string> id;
  } cases[] = {
      {"   1:                 DOS_FAT_32 STICK                   15.9 GB    disk4s1", "disk4s1"},
      {"/dev/disk4 (external, physical):", std::nullopt},
      {"   0:     FDisk_partition_scheme                        *15.9 GB    disk4", std::nullopt},
      {"   2:                 Linux                              8.0 GB     disk12s10", "disk12s10"},
      {"Physical Store rdisk3s2", "disk3s2"},
      {"disks diskXs1 disk5s disk7s3 disk8s1", "disk7s3"},
      {"disk2s1s4", "disk2s1"},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_info::partition_in_line(c.line), c.id) << c.line;
}

// --- The query's registration ----------------------------------------------------

TEST(VolumeQuery, ABusyRegistryRefusesTheQueryWithTheBusyText) {
  // Kept in a variable so that the registration is still held while the query runs.
  auto other = operations::begin("disk9");
  ASSERT_TRUE(other);
  auto r = volume_info::get_volume_info("disk4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ein Vorgang läuft bereits (disk9). Bitte dessen Abschluss abwarten.");
  // A refused query must leave the other operation's registration in place, neither replacing nor
  // ending it.
  EXPECT_EQ(operations::current_id(), other->id());
}

TEST(VolumeQuery, ADiskNotProvenRemovableIsNeverMountedAndAnswersNull) {
  // With diskutil present the answers would depend on the machine's real disks.
  if (std::filesystem::exists("/usr/sbin/diskutil")) GTEST_SKIP() << "diskutil is present here";
  // Without diskutil nothing proves the disk external or removable: null, as for an
  // unknown volume, with the registration ended.
  for (auto id : {"disk4", "disk0s2", "disk", "disk4 ", "../disk4"}) {
    // Malformed identifiers get the same null as well-formed ones, not an error.
    auto r = volume_info::get_volume_info(id);
    ASSERT_TRUE(r) << id << ": " << r.error();
    EXPECT_EQ(*r, std::nullopt) << id;
    // Checked in each round, because a registration left behind would make the next query fail
    // with the busy text.
    EXPECT_EQ(operations::current_id(), 0u) << id;
  }
}

}  // namespace
