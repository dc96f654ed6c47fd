// control_table_json: prints the plug-ins' tables as JSON, from their
// headers, for checks of copies kept outside C++ (the page's).
//
// {"entries":[{"key","kind","default"[,"min","max"]}...], "joystick":{...}}
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drivora/ControlTable.h"
#include "drivora/JoystickTable.h"
#include "zelto/protocol.h"

namespace {

nlohmann::json ControlEntry(std::string_view key) {
  for (const control::NumberEntry& e : control::kNumberEntries)
    if (key == e.key)
      return {{"key", e.key},
              {"kind", zelto::KindName(ZELTO_DOUBLE)},
              {"default", e.byDefault},
              {"min", e.min},
              {"max", e.max}};
  for (const control::BooleanEntry& e : control::kBooleanEntries)
    if (key == e.key)
      return {{"key", e.key}, {"kind", zelto::KindName(ZELTO_BOOLEAN)}, {"default", e.byDefault}};
  return nullptr;  // a key of neither list: the test of this program fails on it
}

nlohmann::json Joystick() {
  nlohmann::json parts = nlohmann::json::object();
  for (int p = 0; p < joystick::kPartCount; ++p)
    parts[joystick::kPartNames[p]] = zelto::KindName(joystick::kPartKinds[p]);
  return {{"prefix", joystick::kPrefix},
          {"count", joystick::kCount},
          {"maxAxes", joystick::kMaxElements[joystick::kAxes]},
          {"maxButtons", joystick::kMaxElements[joystick::kButtons]},
          {"maxPovs", joystick::kMaxElements[joystick::kPovs]},
          {"maxNameBytes", joystick::kMaxNameBytes},
          {"parts", parts}};
}

}  // namespace

int main() {
  nlohmann::json entries = nlohmann::json::array();
  for (const char* key : control::kKeys) entries.push_back(ControlEntry(key));
  std::cout << nlohmann::json{{"entries", entries}, {"joystick", Joystick()}}.dump(2) << "\n";
  return 0;
}
