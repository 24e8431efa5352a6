/*
 * Checks how the text of an APFS container listing turns into a structured listing and how that
 * listing changes a partition's fields. The tests feed literal text to parse_apfs_listing, hand
 * the result to apply_apfs_listing and compare the fields afterwards. Parsing keeps what the text
 * says, while applying decides which of it may replace fields the partition already has.
 */
#include "forensic/apfs_listing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using forensic::apply_apfs_listing;
using forensic::parse_apfs_listing;
using forensic::Partition;

// A container with two volumes as the platform draws it: the first volume's lines
// behind the "|" continuation, the last one's without.
constexpr const char* TWO_VOLUMES = R"(APFS Container (1 found)
|
+-- Container disk6 AAC5C591-C735-4C26-B64D-FB3FE0F4BFDD
    ====================================================
    APFS Container Reference:     disk6
    Size (Capacity Ceiling):      201326592 B (201.3 MB)
    Capacity In Use By Volumes:   139264 B (139.3 KB) (0.1% used)
    Capacity Not Allocated:       201187328 B (201.2 MB) (99.9% free)
    |
    +-< Physical Store disk5s2 2F0775FD-D226-42D8-9AD4-328CFEA1B2C3
    |   -----------------------------------------------------------
    |   APFS Physical Store Disk:   disk5s2
    |   Size:                       201326592 B (201.3 MB)
    |
    +-> Volume disk6s1 2BECB3B4-C2F1-4939-A795-411DE684AF7D
    |   ---------------------------------------------------
    |   APFS Volume Disk (Role):   disk6s1 (No specific role)
    |   Name:                      T7 Data (Case-insensitive)
    |   Mount Point:               /Volumes/T7 Data
    |   Capacity Consumed:         4096 B (4.1 KB)
    |   Sealed:                    No
    |   FileVault:                 No
    |
    +-> Volume disk6s2 0C3D2E1F-0000-4000-8000-000000000002
        ---------------------------------------------------
        APFS Volume Disk (Role):   disk6s2 (Backup)
        Name:                      Archiv (Case-insensitive)
        Mount Point:               Not Mounted
        Capacity Consumed:         135168 B (135.2 KB)
        Sealed:                    No
        FileVault:                 Yes
)";

TEST(ApfsListing, VolumesBehindTheContinuationKeepTheirFields) {
  auto listing = parse_apfs_listing(TWO_VOLUMES);
  MapJson expected = MapJson::array(
      {MapJson{{"volume_id", "disk6s1"},
               {"name", "T7 Data (Case-insensitive)"},
               {"mount_point", "/Volumes/T7 Data"},
               {"used", "4096 B (4.1 KB)"},
               {"filevault", "No"}},
       MapJson{{"volume_id", "disk6s2"},
               {"name", "Archiv (Case-insensitive)"},
               {"mount_point", "Not Mounted"},
               {"used", "135168 B (135.2 KB)"},
               {"filevault", "Yes"}}});
  EXPECT_EQ(listing.volumes, expected);
  EXPECT_EQ(listing.used_space, "139264 B (139.3 KB) (0.1% used)");
  EXPECT_EQ(listing.free_space, "201187328 B (201.2 MB) (99.9% free)");

  Partition p;
  // The placeholder used_space shows that the container's figure replaces a value that is already
  // there, while the other keys checked below are newly added.
  p.fields = {{"partition_id", "disk5s2"}, {"used_space", "x"}};
  apply_apfs_listing(p, listing);
  EXPECT_EQ(p.fields["apfs_volumes"], expected);
  // With several volumes the partition takes its name and mount point from the first one, disk6s1;
  // disk6s2 shows up only in apfs_volumes.
  EXPECT_EQ(p.fields["volume_name"], "T7 Data (Case-insensitive)");
  EXPECT_EQ(p.fields["mount_point"], "/Volumes/T7 Data");
  EXPECT_EQ(p.fields["used_space"], "139264 B (139.3 KB) (0.1% used)");
  EXPECT_EQ(p.fields["free_space"], "201187328 B (201.2 MB) (99.9% free)");
}

TEST(ApfsListing, OnlyAnAbsoluteMountPointReplacesThePartitions) {
  // Two spellings of the unmounted text, an empty value and a relative path: none begins with a
  // slash, so none may overwrite the earlier mount point.
  for (const char* mount : {"Not Mounted", "Not mounted", "", "Volumes/X"}) {
    std::string text = std::string("+-> Volume disk6s1 U\n    Name:   Data\n    Mount Point:   ") + mount + "\n";
    Partition p;
    p.fields = {{"mount_point", "/Volumes/Before"}};
    apply_apfs_listing(p, parse_apfs_listing(text));
    EXPECT_EQ(p.fields["mount_point"], "/Volumes/Before") << mount;
    EXPECT_EQ(p.fields["volume_name"], "Data");
    // The volume entry keeps the rejected text as it was listed, so the filter sits in applying
    // and not in parsing.
    EXPECT_EQ(p.fields["apfs_volumes"][0]["mount_point"], mount);
  }
}

TEST(ApfsListing, OddListings) {
  // Lines before the first volume are not a volume's; an empty name still replaces.
  auto listing = parse_apfs_listing(
      "Name: before\r\n+-> Volume disk6s9\r\n  Name:\r\n  Roles: x\r\n"
      "| Capacity In Use By Volumes: 1 B\n| Capacity In Use By Volumes: 2 B: more\n");
  // The name ahead of the volume line is dropped, Roles is no field that is taken over, and a
  // missing Mount Point line leaves its key out instead of adding an empty one. The carriage
  // returns must not end up in the identifier either.
  EXPECT_EQ(listing.volumes, MapJson::array({MapJson{{"volume_id", "disk6s9"}, {"name", ""}}}));
  // Of two capacity lines the later one counts, and its value ends at the next colon: "2 B: more"
  // gives "2 B".
  EXPECT_EQ(listing.used_space, "2 B");
  EXPECT_FALSE(listing.free_space);
  Partition p;
  p.fields = {{"volume_name", "FROM INFO"}};
  apply_apfs_listing(p, listing);
  EXPECT_EQ(p.fields["volume_name"], "");
  EXPECT_FALSE(p.fields.contains("mount_point"));

  // Nothing listed: the partition keeps what it had.
  Partition untouched;
  untouched.fields = {{"volume_name", "A"}, {"free_space", "9 B"}};
  apply_apfs_listing(untouched, parse_apfs_listing("No APFS Containers found\n"));
  // Comparing the whole object also proves that no empty apfs_volumes key is added.
  EXPECT_EQ(untouched.fields, (MapJson{{"volume_name", "A"}, {"free_space", "9 B"}}));
}

}  // namespace
