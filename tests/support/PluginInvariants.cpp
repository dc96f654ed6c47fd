// PluginInvariants.cpp: the plug-in's invariants, read from the table and
// the HAL.
#include "support/PluginInvariants.h"

#include <gtest/gtest.h>

#include <cmath>

#include "drivora/ControlTable.h"
#include "ostrelHal/DriverStation.h"

namespace testing_support {

// Reads each entry once into a local, then checks the values against one another, against their
// ranges and against the HAL's getters. EXPECT_* does not stop at a failure, so one call can
// report several broken rules.
void ExpectPluginInvariants(TableClient& client) {
  auto boolean = [&](const std::string& key) {
    auto v = client.Get(key);
    EXPECT_TRUE(v && v->IsBoolean()) << key;
    // A missing or wrong-kind entry has already failed above; reading it as false avoids
    // dereferencing null and lets the other checks run.
    return v && v->IsBoolean() && v->GetBoolean() != 0;
  };
  auto number = [&](const std::string& key) {
    auto v = client.Get(key);
    EXPECT_TRUE(v && v->IsDouble()) << key;
    // NaN fails both range comparisons below, so a bad entry cannot pass as in range.
    return v && v->IsDouble() ? v->GetDouble() : std::nan("");
  };
  const bool teleop = boolean(control::kTeleop.key), autonomous = boolean(control::kAuto.key),
             test = boolean(control::kTest.key), enabled = boolean(control::kEnabled.key),
             estop = boolean(control::kEStop.key), red = boolean(control::kRed.key);
  const double station = number(control::kStation.key), rate = number(control::kTimingHz.key);

  EXPECT_EQ(teleop + autonomous + test, 1) << "modes selected";
  if (estop) {
    EXPECT_FALSE(enabled) << "enabled while the emergency stop is engaged";
  }
  EXPECT_TRUE(station >= control::kStation.min && station <= control::kStation.max) << station;
  EXPECT_TRUE(rate >= control::kTimingHz.min && rate <= control::kTimingHz.max) << rate;

  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), enabled);
  EXPECT_EQ(HALSIM_GetDriverStationEStop(), estop);
  EXPECT_EQ(HALSIM_GetDriverStationAutonomous(), autonomous);
  EXPECT_EQ(HALSIM_GetDriverStationTest(), test);
  // Ids count from 0 with red first: red 1 to 3 give 0 to 2, blue 1 to 3 give 3 to 5. Blue 2 is 2
  // + 3 - 1 = 4.
  EXPECT_EQ(HALSIM_GetDriverStationAllianceStationId(), static_cast<int>(station) + (red ? 0 : 3) - 1);
}

}  // namespace testing_support
