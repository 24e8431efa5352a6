// The identifier half of the gate; the unmount verification runs against simulated
// drives in the simulated Mac.
#include "device_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DeviceGate, WholeDiskIdentifiers) {
  for (const char* valid : {"disk0", "disk4", "disk12", "disk00", "disk123456789012345678901234567890"})
    EXPECT_TRUE(device_gate::is_valid_disk_id(valid)) << valid;
  for (const std::string& invalid : std::vector<std::string>{"", "disk", "disk4s1", "Disk4", "/dev/disk4", "disk 4", " disk4", "disk4 ", "rdisk4",
                              "disk4\n", "disk-1", "disk\xd9\xa4" /* ARABIC-INDIC DIGIT FOUR */,
                              std::string("disk4\0", 6)})
    EXPECT_FALSE(device_gate::is_valid_disk_id(invalid)) << invalid;
}

}  // namespace
