// control_table_json_test.cpp: the program that shows the tables to copies
// outside C++ prints them as their headers hold them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "drivora/ControlTable.h"
#include "drivora/JoystickTable.h"
#include "support/Subprocess.h"

namespace {

// Runs the built program and parses its standard output. Standard error is kept apart and shown if
// the exit code is not 0. Output that is not JSON makes parse throw, which fails the test.
nlohmann::json Printed() {
  std::string out, err;
  EXPECT_EQ(testing_support::RunToExit({std::string(DRIVORA_BIN_DIR) + "/control_table_json"}, &out, &err), 0)
      << err;
  return nlohmann::json::parse(out);
}

// The printed entry of a key, keyed by "key"; null when there is none.
nlohmann::json EntryOf(const nlohmann::json& entries, const char* key) {
  for (const nlohmann::json& e : entries)
    if (e.at("key") == key) return e;
  // Null equals no object, so a missing key fails the caller's comparison.
  return nullptr;
}

TEST(ControlTableJson, ListsEveryControlEntryOnceWithItsKindDefaultAndRange) {
  const nlohmann::json entries = Printed().at("entries");
  ASSERT_EQ(entries.size(), std::size(control::kKeys));
  // A list of the right length could still repeat one key and lack another; the set shows that no
  // key comes twice.
  std::set<std::string> keys;
  for (const nlohmann::json& e : entries) {
    ASSERT_TRUE(e.is_object()) << e;
    keys.insert(e.at("key").get<std::string>());
  }
  EXPECT_EQ(keys.size(), entries.size());
  // Whole objects are compared, so a member too many fails as well as a wrong one.
  for (const control::NumberEntry& n : control::kNumberEntries)
    EXPECT_EQ(
        EntryOf(entries, n.key),
        (nlohmann::json{
            {"key", n.key}, {"kind", "double"}, {"default", n.byDefault}, {"min", n.min}, {"max", n.max}}));
  // Booleans have no range, so a printed min or max would fail here.
  for (const control::BooleanEntry& b : control::kBooleanEntries)
    EXPECT_EQ(EntryOf(entries, b.key),
              (nlohmann::json{{"key", b.key}, {"kind", "boolean"}, {"default", b.byDefault}}));
}

TEST(ControlTableJson, GivesTheJoystickLimitsOfTheHal) {
  const nlohmann::json j = Printed().at("joystick");
  EXPECT_EQ(j.at("prefix"), joystick::kPrefix);
  EXPECT_EQ(j.at("count"), HALSIM_JOYSTICK_COUNT);
  EXPECT_EQ(j.at("maxAxes"), HALSIM_JOYSTICK_MAX_AXES);
  EXPECT_EQ(j.at("maxButtons"), HALSIM_JOYSTICK_MAX_BUTTONS);
  EXPECT_EQ(j.at("maxPovs"), HALSIM_JOYSTICK_MAX_POVS);
  // One less than the HAL's size, which leaves room for a terminating NUL.
  EXPECT_EQ(j.at("maxNameBytes"), HALSIM_JOYSTICK_NAME_BYTES - 1);
  // A list of pairs that each begin with a string becomes a JSON object, so the order of the parts
  // does not matter.
  EXPECT_EQ(j.at("parts"),
            (nlohmann::json{
                {"axes", "double[]"}, {"buttons", "boolean[]"}, {"povs", "double[]"}, {"name", "string"}}));
}

}  // namespace
