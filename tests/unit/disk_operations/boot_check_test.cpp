/*
 * Checks how the boot probe's text output becomes a verdict. classify reads the 0/1 lines and
 * derives a boot type and a bootable flag; interpret stands in front of it and first decides, from
 * exit status, output and error text, whether the probe succeeded at all. Two helpers build probe
 * output and finished processes by hand, so no test starts a process or reads a disk. The last
 * test looks at the embedded probe's text itself.
 */
#include "disk_operations/boot_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "embedded_scripts.hpp"

namespace {

using boot_check::classify;
using boot_check::interpret;

// Writes the six findings in the form classify reads, one "KEY:0" or "KEY:1" a line, closed by
// SUCCESS.
std::string probe_lines(int mbr, int gpt, int efi, int boot, int iso, int eltorito) {
  return "MBR:" + std::to_string(mbr) + "\nGPT:" + std::to_string(gpt) + "\nEFI:" + std::to_string(efi) +
         "\nBOOTABLE:" + std::to_string(boot) + "\nISO:" + std::to_string(iso) +
         "\nELTORITO:" + std::to_string(eltorito) + "\nSUCCESS\n";
}

process::Output exited(int code, std::string out, std::string err = {}) {
  process::Output o;
  // Marks a normal exit, so that the code below is what interpret has to judge.
  o.status.exited = true;
  o.status.code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Type and bootable flag are derived separately and can seem to disagree: GPT alone is bootable,
// yet its type reads "Nicht bootfähig". The order of the type rules shows where several findings
// are set: with MBR and EFI present, the hybrid type wins over the ISO types.
TEST(BootCheckClassify, BootTypeTakesTheFirstRuleThatApplies) {
  struct Case {
    int mbr, gpt, efi, boot, iso, eltorito;
    bool bootable;
    std::string_view type;
  };
  for (const auto& c : std::initializer_list<Case>{
           {1, 1, 1, 0, 0, 0, true, "UEFI (GPT)"},
           {1, 1, 1, 1, 1, 1, true, "UEFI (GPT)"},
           {1, 0, 1, 1, 1, 1, true, "Hybrid (UEFI + Legacy)"},  // hybrid installer image
           {1, 0, 1, 0, 0, 0, true, "Hybrid (UEFI + Legacy)"},
           {1, 0, 0, 1, 0, 0, true, "Legacy (MBR)"},
           {0, 0, 0, 0, 1, 1, true, "ISO Boot (El Torito)"},
           {1, 0, 0, 0, 1, 1, true, "ISO Boot (El Torito)"},
           {0, 0, 0, 0, 1, 0, false, "ISO (nicht bootfähig)"},
           {1, 0, 0, 0, 1, 0, false, "ISO (nicht bootfähig)"},
           {1, 0, 0, 0, 0, 0, false, "MBR vorhanden (nicht bootfähig)"},
           {1, 1, 0, 0, 0, 0, true, "MBR vorhanden (nicht bootfähig)"},  // GPT without ESP: bootable, later rules
           {0, 1, 0, 0, 0, 0, true, "Nicht bootfähig"},
           {0, 0, 1, 0, 0, 0, true, "Nicht bootfähig"},
           {0, 0, 0, 1, 0, 0, true, "Nicht bootfähig"},
           {0, 0, 0, 0, 0, 0, false, "Nicht bootfähig"},
       }) {
    auto out = probe_lines(c.mbr, c.gpt, c.efi, c.boot, c.iso, c.eltorito);
    auto r = classify(out);
    EXPECT_EQ(r.boot_type, c.type) << out;
    EXPECT_EQ(r.bootable, c.bootable) << out;
    EXPECT_EQ(r.has_mbr, c.mbr == 1);
    EXPECT_EQ(r.has_gpt, c.gpt == 1);
    EXPECT_EQ(r.has_efi, c.efi == 1);
    EXPECT_EQ(r.has_bootable_flag, c.boot == 1);
    EXPECT_EQ(r.is_iso, c.iso == 1);
    EXPECT_EQ(r.has_el_torito, c.eltorito == 1);
  }
}

TEST(BootCheckResultJson, KeysInByteOrder) {
  auto r = classify(probe_lines(1, 0, 1, 1, 1, 1));
  // The raw string needs the delimiter j because the text holds a closing parenthesis followed by
  // a quote, in "Legacy)", which would end a plain raw string.
  EXPECT_EQ(Json(boot_check::to_json(r)).dump(),
            R"j({"boot_type":"Hybrid (UEFI + Legacy)","bootable":true,"has_bootable_flag":true,"has_efi":true,)j"
            R"j("has_el_torito":true,"has_gpt":false,"has_mbr":true,"is_iso":true})j");
}

TEST(BootCheckInterpret, SuccessNeedsStatusZeroAndNoErrorLine) {
  auto ok = interpret(exited(0, probe_lines(1, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->boot_type, "UEFI (GPT)");
  // "SUCCESS" is not what decides; missing lines read as 0.
  auto bare = interpret(exited(0, "MBR:1\r\n"));
  // One line out of six is enough for success, and its carriage return does not spoil the value.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->boot_type, "MBR vorhanden (nicht bootfähig)");
}

// An error line in the output comes first, and the first such line is used. Without one the
// standard error text is passed on as it is, even when empty, as the case with status 2 shows.
// Removing the inner "ERROR:" from "read ERROR: failed" leaves the two blanks in the expected
// text.
TEST(BootCheckInterpret, Failures) {
  struct Case {
    int code;
    std::string out, err, expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {1, "ERROR:MBR zu klein\n", "", "Bootcheck failed: MBR zu klein"},
           {1, "ERROR:[Errno 13] Permission denied: '/dev/rdisk4'\r\n", "noise",
            "Bootcheck failed: [Errno 13] Permission denied: '/dev/rdisk4'"},
           // an error line even with status 0 fails; every "ERROR:" leaves the line
           {0, "MBR:1\nERROR:read ERROR: failed\nERROR:second\n", "", "Bootcheck failed: read  failed"},
           // "ERROR:" somewhere but no line begins with it
           {1, "partial ERROR: x\n", "", "Bootcheck failed: Unknown error"},
           // wrong password: sudo's complaint, untrimmed
           {1, "", "Sorry, try again.\nsudo: 1 incorrect password attempt\n",
            "Bootcheck failed: Sorry, try again.\nsudo: 1 incorrect password attempt\n"},
           {2, probe_lines(1, 0, 0, 0, 0, 0), "", "Bootcheck failed: "},
       }) {
    auto r = interpret(exited(c.code, c.out, c.err));
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(BootCheckProbe, TheEmbeddedProbeReadsItsDeviceFromItsArguments) {
  // The text runs unchanged: no placeholder left to fill in.
  std::string_view probe = embedded_scripts::boot_probe_py;
  EXPECT_EQ(probe.find("@DEVICE@"), std::string_view::npos);
  // The probe must hand its arguments to main, since the device reaches it no other way.
  EXPECT_NE(probe.find("main(sys.argv)"), std::string_view::npos);
}

}  // namespace
