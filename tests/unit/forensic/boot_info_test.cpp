#include "forensic/boot_info.hpp"

#include <gtest/gtest.h>

#include "embedded_scripts.hpp"
#include "fake_root.hpp"
#include "privileged.hpp"

namespace {

using forensic::boot_info_from;

TEST(BootInfoLines, AProbeOfAGptDisk) {
  std::string out =
      "MBR_SIG:True\nPARTITIONS:1:type=0xee,boot=N\nGPT:True\nGPT_GUID:ABCDEF12-3456-4789-8ABC-DEF012345678\n"
      "GPT_EFI:True\nGPT_PARTS:1:EFI:C12A7328-F81F-11D2-BA4B-00A0C93EC93B;2:-:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
      "ISO9660:False\nSUCCESS\n";
  EXPECT_EQ(boot_info_from(out).dump(),
            R"({"gpt_disk_guid":"ABCDEF12-3456-4789-8ABC-DEF012345678","gpt_partitions":)"
            R"("1:EFI:C12A7328-F81F-11D2-BA4B-00A0C93EC93B;2:-:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",)"
            R"("has_efi":true,"has_gpt":true,"has_mbr_signature":true,"is_iso9660":false,)"
            R"("mbr_partitions":"1:type=0xee,boot=N"})");
}

TEST(BootInfoLines, KeysValuesAndBooleans) {
  struct Case {
    const char* output;
    const char* info;
  };
  const Case cases[] = {
      {"", "{}"},
      // Python's booleans only: any other spelling is false.
      {"GPT:true\nMBR_SIG:1\nISO9660:True \nEL_TORITO:True\n",
       R"({"has_el_torito_boot":true,"has_gpt":false,"has_mbr_signature":false,"is_iso9660":false})"},
      // The value is the whole rest of the line, colons and blanks included.
      {"ISO_LABEL: BOOT:DISK ;x \n", R"({"iso_volume_label":" BOOT:DISK ;x "})"},
      {"ISO_LABEL:\n", R"({"iso_volume_label":""})"},
      // Keys compare exactly; lines without a colon, ERROR and unknown keys are passed over.
      {"gpt:True\n GPT:True\nSUCCESS\nERROR:[Errno 5] Input/output error\nHAS_GPT:True\n", "{}"},
      // A key seen twice keeps its last value; a carriage return before the line feed goes.
      {"GPT:True\r\nGPT:False\r\nPARTITIONS:none\r\n", R"({"has_gpt":false,"mbr_partitions":"none"})"},
      // Lines before an error stand.
      {"MBR_SIG:True\nPARTITIONS:none\nERROR:boom", R"({"has_mbr_signature":true,"mbr_partitions":"none"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(boot_info_from(c.output).dump(), c.info) << c.output;
}

TEST(BootInfoSection, RunsTheEmbeddedProbeAsRootAndIsAlwaysPresent) {
  auto command = privileged::root_python_command(embedded_scripts::forensic_boot_probe_py, {"/dev/rdisk4"});
  if (!command) GTEST_SKIP() << "no root interpreter here";
  std::string line = privileged::shell_line(*command);
  ASSERT_TRUE(line.find(" '-I' '-c' '\"\"\"Forensic boot probe") != std::string::npos) << line.substr(0, 80);
  ASSERT_TRUE(line.ends_with(" '/dev/rdisk4'"));

  FakeRoot root;
  root.outputs[line] = "MBR_SIG:False\nPARTITIONS:none\nGPT:False\nISO9660:False\nSUCCESS\n";
  auto analysis = root.analysis("disk4");
  ASSERT_TRUE(forensic::collect_boot_info(analysis));
  EXPECT_EQ(root.calls, std::vector<std::string>{line});
  EXPECT_EQ(analysis.report["boot_info"].dump(),
            R"({"has_gpt":false,"has_mbr_signature":false,"is_iso9660":false,"mbr_partitions":"none"})");

  FakeRoot no_sudo;
  no_sudo.unstartable = {line};
  auto without = no_sudo.analysis("disk4");
  ASSERT_TRUE(forensic::collect_boot_info(without));
  EXPECT_EQ(without.report["boot_info"], MapJson::object());
}

}  // namespace
