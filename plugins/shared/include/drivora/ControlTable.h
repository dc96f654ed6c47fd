// ControlTable.h: the driver-station plug-in's control table, the one home of
// its keys, kinds, defaults, ranges and of what a written value means.
//
// Header only, and no state: the plug-in publishes and applies it, the host
// reads it to rank writes and to explain corrections, and the tests, the
// bench and the page's check (control_table_json) read it as plain values.
// Every function may be called from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>

#include "zelto/zelto.h"

namespace control {

// The tables: "/sim/DS_CONTROL" with its sub-tables "mode" and "alliance".
inline constexpr std::string_view kRootTable = "sim";
inline constexpr std::string_view kControlTable = "DS_CONTROL";
inline constexpr std::string_view kModeTable = "mode";
inline constexpr std::string_view kAllianceTable = "alliance";
inline constexpr std::string_view kPrefix = "/sim/DS_CONTROL/";
static_assert(kPrefix.size() == kRootTable.size() + kControlTable.size() + 3 &&
              kPrefix.substr(1).starts_with(kRootTable) &&
              kPrefix.substr(kRootTable.size() + 2).starts_with(kControlTable));

struct BooleanEntry {
  const char* key;  // the full key
  bool byDefault;
};

// A number is held within min..max (see Limit).
struct NumberEntry {
  const char* key;
  double byDefault;
  double min;
  double max;
};

// Ticks per second of the plug-in's loop.
inline constexpr NumberEntry kTimingHz{"/sim/DS_CONTROL/timing_hz", 50.0, 1.0, 100.0};
// The mode buttons: exactly one reads true, the mode selected.
inline constexpr BooleanEntry kTeleop{"/sim/DS_CONTROL/mode/teleop?", true};
inline constexpr BooleanEntry kAuto{"/sim/DS_CONTROL/mode/auto?", false};
inline constexpr BooleanEntry kTest{"/sim/DS_CONTROL/mode/test?", false};
inline constexpr BooleanEntry kEnabled{"/sim/DS_CONTROL/mode/enabled?", false};
inline constexpr BooleanEntry kEStop{"/sim/DS_CONTROL/mode/estop?", false};
// The alliance station 1 to 3 of the colour red? (blue when false).
inline constexpr NumberEntry kStation{"/sim/DS_CONTROL/alliance/station", 1.0, 1.0, 3.0};
inline constexpr BooleanEntry kRed{"/sim/DS_CONTROL/alliance/red?", true};

// Every entry, in the order the plug-in publishes them.
inline constexpr const char* kKeys[] = {kTimingHz.key, kTeleop.key, kAuto.key,    kTest.key,
                                        kEnabled.key,  kEStop.key,  kStation.key, kRed.key};
inline constexpr BooleanEntry kBooleanEntries[] = {kTeleop, kAuto, kTest, kEnabled, kEStop, kRed};
inline constexpr NumberEntry kNumberEntries[] = {kTimingHz, kStation};

// The name of an entry within its table: the key's last segment.
constexpr std::string_view EntryName(std::string_view key) { return key.substr(key.rfind('/') + 1); }

// Whether a key lies in a sub-table of the control table ("mode", "alliance").
constexpr bool InTable(std::string_view key, std::string_view table) {
  return key.starts_with(kPrefix) && key.substr(kPrefix.size()).starts_with(table) &&
         key.substr(kPrefix.size() + table.size()).starts_with("/");
}

static_assert(InTable(kTeleop.key, kModeTable) && InTable(kAuto.key, kModeTable) &&
              InTable(kTest.key, kModeTable) && InTable(kEnabled.key, kModeTable) &&
              InTable(kEStop.key, kModeTable));
static_assert(InTable(kStation.key, kAllianceTable) && InTable(kRed.key, kAllianceTable));

// What a written value means. A value of another kind than its entry's is
// read the safe way: it never enables, presses or releases the stop.

inline bool IsBooleanTrue(const zelto::Value& v) { return v.IsBoolean() && v.GetBoolean() != 0; }
// The emergency stop fails safe: anything but boolean false engages it.
inline bool EngagesEStop(const zelto::Value& v) { return !(v.IsBoolean() && v.GetBoolean() == 0); }
// Only boolean true enables (while the stop is not engaged); anything else
// disables.
inline bool Enables(const zelto::Value& v) { return IsBooleanTrue(v); }
// Only boolean true presses a mode button; anything else counts as a release.
inline bool Presses(const zelto::Value& v) { return IsBooleanTrue(v); }
// A colour is taken only as a boolean; anything else leaves it as it was.
inline bool IsColour(const zelto::Value& v) { return v.IsBoolean(); }
// A number is taken only as a double that is not NaN; infinities pass and
// are limited like any other value out of range.
inline bool IsUsableNumber(const zelto::Value& v) { return v.IsDouble() && !std::isnan(v.GetDouble()); }
// The value a usable number settles on.
inline double Limit(const NumberEntry& entry, double v) { return std::clamp(v, entry.min, entry.max); }

// Why a write settles on another value than written, as a writer's ack
// tells it.
namespace reason {
inline constexpr const char* kEnableKind = "takes a boolean; anything else disables";
inline constexpr const char* kEStopEngaged = "the emergency stop is engaged";
inline constexpr const char* kEStopKind = "takes a boolean; anything else engages the emergency stop";
inline constexpr const char* kModeKind = "takes a boolean; anything else counts as a release";
inline constexpr const char* kModeKept = "one mode is always selected: press another mode to leave it";
inline constexpr const char* kColourKind = "takes a boolean; the value was left as it was";
inline constexpr const char* kNumberKind = "takes a number; the value was left as it was";
inline constexpr const char* kNotANumber = "not a number; the value was left as it was";

// "kept within 1 to 3": a usable number, limited.
inline std::string Range(const NumberEntry& entry) {
  std::ostringstream text;
  text << "kept within " << entry.min << " to " << entry.max;
  return text.str();
}

// Why a station or rate write settles where it does: refused, or limited.
inline std::string OfNumber(const NumberEntry& entry, const zelto::Value& written) {
  if (!written.IsDouble()) return kNumberKind;
  if (std::isnan(written.GetDouble())) return kNotANumber;
  return Range(entry);
}
}  // namespace reason

}  // namespace control
