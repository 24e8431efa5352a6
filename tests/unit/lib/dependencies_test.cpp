/*
 * Feeds fixed findings to the dependency report and compares the serialised text, so key order and
 * spacing count as well as values. Missing packages appear both in a list and in the install
 * command, which is null when the list is empty. A missing Paragon driver changes neither.
 */
#include "dependencies.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DependencyReport, InstallCommandAndKeyOrder) {
  using dependencies::Findings;
  struct Case {
    const char* name;
    Findings found;
    const char* json;
  };
  // The inner pair holds the Paragon drivers, extfs before ntfs. Without Homebrew the brew command
  // is still given.
  Case cases[] = {
      {"nothing installed, no Homebrew", {{false, false}, false, false, false, false},
       R"({"e2fsprogs":false,"homebrew":false,"install_command":"brew install smartmontools e2fsprogs python",)"
       R"("missing_brew_packages":["smartmontools","e2fsprogs","python"],"paragon_extfs":false,)"
       R"("paragon_ntfs":false,"python3":false,"smartmontools":false})"},
      {"only e2label missing, NTFS driver only", {{false, true}, true, false, true, true},
       R"({"e2fsprogs":false,"homebrew":true,"install_command":"brew install e2fsprogs",)"
       R"("missing_brew_packages":["e2fsprogs"],"paragon_extfs":false,"paragon_ntfs":true,"python3":true,)"
       R"("smartmontools":true})"},
      {"everything present", {{true, true}, true, true, true, true},
       R"({"e2fsprogs":true,"homebrew":true,"install_command":null,"missing_brew_packages":[],)"
       R"("paragon_extfs":true,"paragon_ntfs":true,"python3":true,"smartmontools":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(dependencies::dependency_report(c.found)).dump(), c.json);
  }
  EXPECT_EQ(Json(dependencies::to_json({false, true})).dump(), R"({"extfs":false,"ntfs":true})");
}

}  // namespace
