// ControlRules.cpp: the console rules and the reasons behind the plug-in's
// corrections, as the host explains them to writers.
#include "ControlRules.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "JoystickLimits.h"
#include "PracticeMatch.h"

namespace ostrel {

namespace {

const std::string kModePrefix = "/sim/DS_CONTROL/mode/";
const std::string kStationKey = "/sim/DS_CONTROL/alliance/station";
const std::string kRedKey = "/sim/DS_CONTROL/alliance/red?";
const std::string kRateKey = "/sim/DS_CONTROL/timing_hz";

const std::string kJoystickPrefix = "/sim/joystick/";

// A write that some later write replaced before the ack: the rule behind a
// correction is told only when the written value, limited, is the value the
// entry settled on.
const char* const kWrittenAgain = "written again since";

// The joystick plug-in's limits, by the entry's last segment.
std::string JoystickReason(const std::string& key, const zelto::Value& written, const zelto::Value& settled) {
  const std::optional<joystick::Part> part = joystick::PartOfKey(key);
  if (!part) return "";
  const std::shared_ptr<zelto::Value> limited = joystick::Limit(*part, written);
  // A value of another kind is answered with the value held, which this
  // cannot tell from a later write of the right kind.
  if (limited && !(*limited == settled)) return kWrittenAgain;
  switch (*part) {
    case joystick::kAxes:
      return limited ? "axes are kept within -1 to 1 (NaN reads 0), 12 at the most"
                     : "takes a double[]; the value was left as it was";
    case joystick::kButtons:
      return limited ? "32 buttons at the most" : "takes a boolean[]; the value was left as it was";
    case joystick::kPovs:
      return limited ? "hats are whole degrees 0 to 359 (modulo 360) or -1 for none, 12 at the most"
                     : "takes a double[]; the value was left as it was";
    case joystick::kName: {
      if (!limited) return "takes a string; the value was left as it was";
      const std::string& text = written.GetString();
      const bool cut = text.size() > joystick::kMaxNameBytes;
      const bool cleaned = zelto::CleanText(text, text.size()) != text;
      const char* const kCleaned = "control, bidi and invisible characters read ?";
      if (!cut) return kCleaned;
      return cleaned ? std::string("cut to 63 bytes; ") + kCleaned : "cut to 63 bytes";
    }
    default:
      return "";
  }
}

bool IsTrue(const zelto::Value& v) { return v.IsBoolean() && v.GetBoolean() != 0; }

// A joystick part at rest, as long as the part it replaces: axes centred,
// buttons released, hats at none. The name stays.
std::shared_ptr<zelto::Value> JoystickNeutral(const std::string& key, const zelto::Value& current) {
  const std::string part = key.substr(key.rfind('/') + 1);
  if ((part == "axes" || part == "povs") && current.IsDoubleArray())
    return zelto::Value::MakeDoubleArray(
        std::vector<double>(current.GetDoubleArray().size(), part == "axes" ? 0 : -1));
  if (part == "buttons" && current.IsBooleanArray())
    return zelto::Value::MakeBooleanArray(std::vector<int>(current.GetBooleanArray().size(), 0));
  return nullptr;
}

bool EStopEngaged(ZELTO_Inst inst) {
  auto estop = zelto::GetEntryValue(zelto::GetEntry(inst, kEStopKey));
  return estop && IsTrue(*estop);
}

// A number limited to a range as the plug-in limits it, or a value that is
// no number at all.
std::string RangeReason(const zelto::Value& written, const zelto::Value& settled, double low, double high,
                        const char* range) {
  if (!written.IsDouble()) return "takes a number; the value was left as it was";
  if (std::isnan(written.GetDouble())) return "not a number; the value was left as it was";
  if (!settled.IsDouble() || std::clamp(written.GetDouble(), low, high) != settled.GetDouble())
    return kWrittenAgain;
  return std::string("kept within ") + range;
}

}  // namespace

zelto::ConsoleOptions ConsoleRules(int timeoutMs) {
  zelto::ConsoleOptions console;
  console.timeoutMs = timeoutMs;
  console.holdKeys = {kEnabledKey, kPracticeMatchRunningKey};
  console.lossWrites = {{kEnabledKey, zelto::Value::MakeBoolean(false)},
                        {kPracticeMatchRunningKey, zelto::Value::MakeBoolean(false)}};
  console.feedPrefixes = {kJoystickPrefix};
  console.neutral = JoystickNeutral;
  return console;
}

bool IsUrgentWrite(const zelto::RemoteWrite& write) {
  if (write.key == kEStopKey) return !(write.value->IsBoolean() && write.value->GetBoolean() == 0);
  if (write.key == kEnabledKey || write.key == kPracticeMatchRunningKey) return !IsTrue(*write.value);
  return false;
}

std::string SettledReason(ZELTO_Inst inst, const std::string& key, const zelto::Value& written,
                          const zelto::Value& settled) {
  if (key == kEnabledKey) {
    if (!written.IsBoolean()) return "takes a boolean; anything else disables";
    if (IsTrue(written) && !IsTrue(settled) && EStopEngaged(inst)) return "the emergency stop is engaged";
    return "";
  }
  if (key == kEStopKey)
    return written.IsBoolean() ? "" : "takes a boolean; anything else engages the emergency stop";
  if (key.compare(0, kModePrefix.size(), kModePrefix) == 0) {
    if (!written.IsBoolean()) return "takes a boolean; anything else counts as a release";
    if (!IsTrue(written) && IsTrue(settled))
      return "one mode is always selected: press another mode to leave it";
    return "";
  }
  if (key == kStationKey) return RangeReason(written, settled, 1, 3, "1 to 3");
  if (key == kRateKey) return RangeReason(written, settled, 1, 100, "1 to 100");
  if (key == kRedKey) return written.IsBoolean() ? "" : "takes a boolean; the value was left as it was";
  if (key == kPracticeMatchRunningKey) {
    const bool settledFalse = settled.IsBoolean() && !IsTrue(settled);
    if (!written.IsBoolean())
      return settledFalse ? "takes a boolean; anything else cancels the match" : kWrittenAgain;
    if (IsTrue(written) && settledFalse && EStopEngaged(inst)) return "the emergency stop is engaged";
    return "";
  }
  if (key.compare(0, kJoystickPrefix.size(), kJoystickPrefix) == 0)
    return JoystickReason(key, written, settled);
  return "";
}

}  // namespace ostrel
