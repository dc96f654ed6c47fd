// PluginInvariants.cpp: the plug-in's invariants, read from the table and
// the HAL.
#include "support/PluginInvariants.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ostrelHal/DriverStation.h"

namespace testing_support {

void ExpectPluginInvariants(TableClient& client) {
  // Reports a missing or wrong entry by its key and reads it as false, so the remaining checks
  // still run.
  auto boolean = [&](const std::string& key) {
    auto v = client.Get(key);
    EXPECT_TRUE(v && v->IsBoolean()) << key;
    return v && v->IsBoolean() && v->GetBoolean() != 0;
  };
  auto number = [&](const std::string& key) {
    auto v = client.Get(key);
    EXPECT_TRUE(v && v->IsDouble()) << key;
    // NaN compares false with everything, so a missing number also fails its range check below.
    return v && v->IsDouble() ? v->GetDouble() : std::nan("");
  };
  const std::string mode = "/sim/DS_CONTROL/mode/";
  const bool teleop = boolean(mode + "teleop?"), autonomous = boolean(mode + "auto?"),
             test = boolean(mode + "test?"), enabled = boolean(mode + "enabled?"),
             estop = boolean(mode + "estop?"), red = boolean("/sim/DS_CONTROL/alliance/red?");
  const double station = number("/sim/DS_CONTROL/alliance/station"),
               rate = number("/sim/DS_CONTROL/timing_hz");

  // Each flag adds 0 or 1: teleop and test both set would give 2, no mode at all 0.
  EXPECT_EQ(teleop + autonomous + test, 1) << "modes selected";
  if (estop) {
    EXPECT_FALSE(enabled) << "enabled while the emergency stop is engaged";
  }
  EXPECT_TRUE(station >= 1 && station <= 3) << station;
  EXPECT_TRUE(rate >= 1 && rate <= 100) << rate;

  EXPECT_EQ(HALSIM_GetDriverStationEnabled(), enabled);
  EXPECT_EQ(HALSIM_GetDriverStationEStop(), estop);
  EXPECT_EQ(HALSIM_GetDriverStationAutonomous(), autonomous);
  EXPECT_EQ(HALSIM_GetDriverStationTest(), test);
  // The id counts from 0 with the red stations first: red station 2 gives 2 + 0 - 1 = 1, and
  // station 2 of the other alliance gives 2 + 3 - 1 = 4.
  EXPECT_EQ(HALSIM_GetDriverStationAllianceStationId(), static_cast<int>(station) + (red ? 0 : 3) - 1);
}

}  // namespace testing_support
