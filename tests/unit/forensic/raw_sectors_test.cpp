/*
 * Feeds hand-made sector dumps to the parsers that turn xxd, md5 and shasum text into report
 * sections, then runs the two collecting functions against a FakeRoot that holds prepared output
 * per command line. Test input starts as a Sector filled in by byte offset, becomes hex text in
 * plain_dump, and is read back by the parser under test. Sections are mostly compared as dumped
 * JSON, so key order, letter case and left-out keys all count. The collecting tests also look at
 * the recorded calls, which pins down the commands and their order.
 */
#include "forensic/raw_sectors.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "fake_root.hpp"

namespace {

using Sector = std::array<uint8_t, 512>;

// A sector as "xxd -p" prints it: lower-case hex, 60 digits a line.
std::string plain_dump(const Sector& sector) {
  std::string dump;
  for (size_t i = 0; i < sector.size(); ++i) {
    dump += fmt::format("{:02x}", sector[i]);
    // Thirty bytes make 60 digits. 512 bytes give 17 full lines (510 bytes) and a last line with
    // bytes 510 and 511, so the boot signature stands alone on the final line. The second
    // condition ends that short line; joined by "or", the two never add two line feeds for one
    // byte.
    if ((i + 1) % 30 == 0 || i + 1 == sector.size()) dump += '\n';
  }
  return dump;
}

// Slots count from 1, as in the expected "number" values: slot 1 starts at byte 446 and slot 4 at
// 446 + 16 * 3 = 494, with its type at 498. A slot of 0 would write in front of the table. Bytes
// not named here stay zero, so an unlisted slot has type 0.
Sector mbr(std::initializer_list<std::array<uint8_t, 3>> slots) {  // {slot, status, type}
  Sector s{};
  for (auto [slot, status, type] : slots) {
    s[446 + 16 * (slot - 1)] = status;
    s[446 + 16 * (slot - 1) + 4] = type;
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(MbrAnalysis, SlotsAndSignature) {
  struct Case {
    const char* what;
    Sector sector;
    const char* analysis;
  };
  // Slots of type 0 are left out without renumbering the rest: slot 2 alone is still reported as
  // number 2. Status 0x80 alone counts as bootable here; 0x81 gives false. The blank sector still
  // yields a section, with an empty list and valid_mbr false.
  const Case cases[] = {
      {"blank", Sector{}, R"({"mbr_signature":"0000","partition_entries":[],"valid_mbr":false})"},
      {"GPT protective", mbr({{1, 0x00, 0xEE}}),
       R"({"mbr_signature":"55AA","partition_entries":[{"bootable":false,"number":1,"type_hex":"EE",)"
       R"("type_name":"GPT Protective MBR"}],"valid_mbr":true})"},
      {"slot 2 only, FAT32 active", mbr({{2, 0x80, 0x0C}}),
       R"({"mbr_signature":"55AA","partition_entries":[{"bootable":true,"number":2,"type_hex":"0C",)"
       R"("type_name":"FAT32"}],"valid_mbr":true})"},
      {"unknown type, status 0x81", mbr({{1, 0x81, 0x9F}, {4, 0x80, 0x83}}),
       R"({"mbr_signature":"55AA","partition_entries":[{"bootable":false,"number":1,"type_hex":"9F",)"
       R"("type_name":"Unknown"},{"bootable":true,"number":4,"type_hex":"83","type_name":"Linux"}],"valid_mbr":true})"},
  };
  for (const Case& c : cases) {
    auto analysis = forensic::mbr_analysis_from(plain_dump(c.sector));
    ASSERT_TRUE(analysis) << c.what;
    EXPECT_EQ(analysis->dump(), c.analysis) << c.what;
  }
  // A signature in another case is shown upper-cased but is no valid "55aa".
  std::string upper = plain_dump(mbr({}));
  // The other bytes are zero, so "55aa" occurs once. Swapping four digits for four keeps the dump
  // at 1024 digits; a shorter one would give no section to look into.
  upper.replace(upper.rfind("55aa"), 4, "55AA");
  EXPECT_EQ((*forensic::mbr_analysis_from(upper))["valid_mbr"], false);
}

TEST(MbrAnalysis, FewerThan1024DigitsGiveNoSection) {
  // The full dump has 1024 digits and ends in a line feed. The first pop_back takes that line
  // feed, the second a digit, which leaves 1023 and so one too few.
  std::string dump = plain_dump(mbr({{1, 0x80, 0x0C}}));
  dump.pop_back();  // the final line feed does not count
  dump.pop_back();
  EXPECT_FALSE(forensic::mbr_analysis_from(dump));
  EXPECT_FALSE(forensic::mbr_analysis_from(""));
}

TEST(MbrAnalysis, TypeNames) {
  struct Case {
    const char* hex;
    const char* name;
  };
  // Either letter case is accepted, as "0e" and "0F" show, but the text is not trimmed: "0c " with
  // its trailing blank is Unknown while "0c" is FAT32.
  const Case cases[] = {{"01", "FAT12"},    {"04", "FAT16"},           {"06", "FAT16"},      {"0e", "FAT16"},
                        {"05", "Extended"}, {"0F", "Extended"},        {"07", "NTFS/exFAT/HPFS"},
                        {"0b", "FAT32"},    {"0c", "FAT32"},           {"82", "Linux Swap"}, {"83", "Linux"},
                        {"8e", "Linux LVM"}, {"af", "HFS/HFS+"},       {"EE", "GPT Protective MBR"},
                        {"ef", "EFI System"}, {"fb", "VMware VMFS"},   {"fd", "Linux RAID"}, {"9f", "Unknown"},
                        {"00", "Unknown"},  {"", "Unknown"},           {"0c ", "Unknown"}};
  for (const Case& c : cases) EXPECT_EQ(forensic::mbr_type_name(c.hex), c.name) << c.hex;
}

TEST(GptAnalysis, OnlyAfterTheSignatureAndFieldsAsStored) {
  // The pieces are 16 digits of signature, 8 of revision and 8 of header size, then 8 that no
  // expected section shows. The number fields are reported as the digits stand on disk, so
  // "5c000000" is not turned into 0000005c.
  const std::string header = "4546492050415254" "00000100" "5c000000" "a1b2c3d4";
  struct Case {
    std::string dump;
    const char* analysis;  // empty: no section
  };
  // The dumps are cut at field ends: 24 digits still give the revision but no header size, 16 the
  // signature alone, 15 nothing. In the wrapped dump, 14 + 7 + 3 digits join to 24, so line feeds
  // inside a field must go before the fields are cut out.
  const Case cases[] = {
      {header + "\n", R"({"gpt_revision":"00000100","gpt_signature":"EFI PART","header_size_hex":"5c000000",)"
                      R"("valid_gpt":true})"},
      {"45464920504152\n5400000\n100\n", R"({"gpt_revision":"00000100","gpt_signature":"EFI PART","valid_gpt":true})"},
      {header.substr(0, 24), R"({"gpt_revision":"00000100","gpt_signature":"EFI PART","valid_gpt":true})"},
      {header.substr(0, 16), R"({"gpt_signature":"EFI PART","valid_gpt":true})"},
      {header.substr(0, 15), ""},
      {"4546492050415253" + header.substr(16), ""},
      {std::string(1024, '0'), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto gpt = forensic::gpt_analysis_from(c.dump);
    // A section that exists dumps to at least "{}", so the empty string can stand for a missing
    // one.
    EXPECT_EQ(gpt ? gpt->dump() : "", c.analysis) << c.dump;
  }
}

TEST(RawHeaderAndDigests, OutputForms) {
  EXPECT_FALSE(forensic::raw_header_hex_from(""));
  // Blank output is not the same as no output here: it is trimmed to an empty text that is still a
  // value. The digests below treat blank output as none.
  EXPECT_EQ(forensic::raw_header_hex_from(" \n"), "");
  EXPECT_EQ(forensic::raw_header_hex_from("00000000: 33c0 8ed0  3...\n00000010: 0000  ....\n"),
            "00000000: 33c0 8ed0  3...\n00000010: 0000  ....");

  EXPECT_EQ(forensic::md5_digest_from("d41d8cd98f00b204e9800998ecf8427e\n"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(forensic::md5_digest_from(" \n"));
  EXPECT_EQ(forensic::sha256_digest_from("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  -\n"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest is the first word between blanks or tabs, which drops the "-" that shasum prints
  // for standard input. Neither length nor hex digits are checked, so "abc" passes.
  EXPECT_EQ(forensic::sha256_digest_from("\tabc\tdef"), "abc");
  EXPECT_FALSE(forensic::sha256_digest_from("  \n"));
}

// These texts serve both as keys for the prepared output and as the expected calls, so they must
// match the built command character for character. The analysis is given "disk7", while the
// commands read the raw device rdisk7.
const std::string HEADER = "/bin/dd if=/dev/rdisk7 bs=512 count=2 2>/dev/null | /usr/bin/xxd -l 128 -c 16";
const std::string SECTOR0 = "/bin/dd if=/dev/rdisk7 bs=512 count=1 2>/dev/null | /usr/bin/xxd -p -l 512";
const std::string SECTOR1 = "/bin/dd if=/dev/rdisk7 bs=512 skip=1 count=1 2>/dev/null | /usr/bin/xxd -p -l 512";
const std::string MD5 = "/bin/dd if=/dev/rdisk7 bs=512 count=1 2>/dev/null | /sbin/md5";
const std::string SHA256 = "/bin/dd if=/dev/rdisk7 bs=512 count=1 2>/dev/null | /usr/bin/shasum -a 256";

TEST(RawSectorSections, CommandLinesAndAnUnreadableDevice) {
  // dd reads nothing: the dumps are empty, the digests those of empty input.
  FakeRoot root;
  root.outputs = {{HEADER, ""}, {SECTOR0, ""}, {SECTOR1, ""},
                  {MD5, "d41d8cd98f00b204e9800998ecf8427e\n"},
                  {SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  -\n"}};
  auto analysis = root.analysis("disk7");
  ASSERT_TRUE(forensic::collect_raw_header_sections(analysis));
  ASSERT_TRUE(forensic::collect_sector_checksums(analysis));
  // One list covers both functions: the first three commands come from the header sections, the
  // last two from the checksums.
  EXPECT_EQ(root.calls, (std::vector<std::string>{HEADER, SECTOR0, SECTOR1, MD5, SHA256}));
  EXPECT_EQ(analysis.report.dump(),
            R"({"sector_checksums":{"mbr_md5":"d41d8cd98f00b204e9800998ecf8427e",)"
            R"("mbr_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})");
}

TEST(RawSectorSections, WhatIsLeftOutWhenACommandCannotStartOrPrintsNothing) {
  FakeRoot root;
  // A sector of zeros is still a complete dump, so mbr_analysis is expected although its signature
  // is not valid.
  root.outputs = {{HEADER, "00000000: 0000\n"}, {SECTOR0, plain_dump(Sector{})}, {MD5, "\n"}, {SHA256, "ab  -\n"}};
  // A command that cannot start costs its own section alone: the call still returns true and the
  // sections from the other two reads stay.
  root.unstartable = {SECTOR1};
  auto analysis = root.analysis("disk7");
  ASSERT_TRUE(forensic::collect_raw_header_sections(analysis));
  ASSERT_TRUE(forensic::collect_sector_checksums(analysis));
  EXPECT_EQ(analysis.report["raw_header_hex"], "00000000: 0000");
  EXPECT_TRUE(analysis.report.contains("mbr_analysis"));
  EXPECT_FALSE(analysis.report.contains("gpt_analysis"));
  // Without an md5 digest there is no section, and shasum is not asked.
  EXPECT_FALSE(analysis.report.contains("sector_checksums"));
  // SHA256 has an answer ready above, so its absence from the calls shows that the missing md5
  // digest ended the work.
  EXPECT_EQ(root.calls.back(), MD5);

  FakeRoot no_sha;
  no_sha.outputs = {{MD5, "bf619eac0cdf3f68d496ea9344137e8b\n"}};
  // The reverse case: once the md5 digest is there, a shasum that cannot start leaves a section
  // with mbr_md5 alone.
  no_sha.unstartable = {SHA256};
  auto md5_only = no_sha.analysis("disk7");
  ASSERT_TRUE(forensic::collect_sector_checksums(md5_only));
  EXPECT_EQ(md5_only.report["sector_checksums"].dump(), R"({"mbr_md5":"bf619eac0cdf3f68d496ea9344137e8b"})");
}

}  // namespace
