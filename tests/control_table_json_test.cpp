// control_table_json_test.cpp: the program that shows the tables to copies
// outside C++ prints them as their headers hold them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "drivora/ControlTable.h"
#include "drivora/JoystickTable.h"
#include "support/Subprocess.h"

namespace {

nlohmann::json Printed() {
  std::string out, err;
  EXPECT_EQ(testing_support::RunToExit({std::string(DRIVORA_BIN_DIR) + "/control_table_json"}, &out, &err), 0)
      << err;
  return nlohmann::json::parse(out);
}

TEST(ControlTableJson, ListsEveryControlEntryOnceWithItsKindDefaultAndRange) {
  const nlohmann::json entries = Printed().at("entries");
  ASSERT_EQ(entries.size(), std::size(control::kKeys));
  std::set<std::string> keys;
  for (const nlohmann::json& e : entries) {
    ASSERT_TRUE(e.is_object()) << e;
    keys.insert(e.at("key").get<std::string>());
  }
  EXPECT_EQ(keys.size(), entries.size());
  for (const control::NumberEntry& n : control::kNumberEntries) {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e["key"] == n.key; });
    ASSERT_NE(it, entries.end()) << n.key;
    EXPECT_EQ((*it)["kind"], "double");
    EXPECT_EQ((*it)["default"], n.byDefault);
    EXPECT_EQ((*it)["min"], n.min);
    EXPECT_EQ((*it)["max"], n.max);
  }
  for (const control::BooleanEntry& b : control::kBooleanEntries) {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e["key"] == b.key; });
    ASSERT_NE(it, entries.end()) << b.key;
    EXPECT_EQ((*it)["kind"], "boolean");
    EXPECT_EQ((*it)["default"], b.byDefault);
    EXPECT_FALSE(it->contains("min"));
  }
}

TEST(ControlTableJson, GivesTheJoystickLimitsOfTheHal) {
  const nlohmann::json j = Printed().at("joystick");
  EXPECT_EQ(j.at("prefix"), joystick::kPrefix);
  EXPECT_EQ(j.at("count"), HALSIM_JOYSTICK_COUNT);
  EXPECT_EQ(j.at("maxAxes"), HALSIM_JOYSTICK_MAX_AXES);
  EXPECT_EQ(j.at("maxButtons"), HALSIM_JOYSTICK_MAX_BUTTONS);
  EXPECT_EQ(j.at("maxPovs"), HALSIM_JOYSTICK_MAX_POVS);
  EXPECT_EQ(j.at("maxNameBytes"), HALSIM_JOYSTICK_NAME_BYTES - 1);
  EXPECT_EQ(j.at("parts"),
            (nlohmann::json{
                {"axes", "double[]"}, {"buttons", "boolean[]"}, {"povs", "double[]"}, {"name", "string"}}));
}

}  // namespace
