/*
 * Checks that a diagnosis result is serialised in the order of its fields, with null for absent
 * details and an empty array for no bad sectors.
 */
#include "diagnose_result.hpp"

#include <gtest/gtest.h>

TEST(DiagnoseResult, NineKeysInFieldOrder) {
  diagnostics::DiagnoseResult full{true, 2048, 2048, 0, {}, 12.5, 3.0, "Alle angeforderten Bytes geprüft.", nullptr};
  EXPECT_EQ(diagnostics::to_json(full).dump(),
            R"({"success":true,"total_sectors":2048,"sectors_checked":2048,"errors_found":0,"bad_sectors":[],)"
            R"("read_speed_mbps":12.5,"write_speed_mbps":3.0,"message":"Alle angeforderten Bytes geprüft.",)"
            R"("details":null})");

  diagnostics::DiagnoseResult scan;
  // The keys inside details come out sorted, unlike the outer ones: kind is given first and
  // printed last.
  scan.details = MapJson(Json::parse(R"({"kind": "surface", "bytes_checked": 5, "bad_ranges": []})"));
  auto j = diagnostics::to_json(scan);
  EXPECT_EQ(j["details"].dump(), R"({"bad_ranges":[],"bytes_checked":5,"kind":"surface"})");
  EXPECT_EQ(j["bad_sectors"], Json::array());
}
