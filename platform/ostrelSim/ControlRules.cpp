// ControlRules.cpp: the console rules and the reasons behind the plug-in's
// corrections, as the host explains them to writers.
#include "ControlRules.h"

#include <cmath>

#include "PracticeMatch.h"

namespace ostrel {

namespace {

// Also matches enabled? and estop?, so SettledReason has to test those two keys before this
// prefix.
const std::string kModePrefix = "/sim/DS_CONTROL/mode/";
const std::string kStationKey = "/sim/DS_CONTROL/alliance/station";
const std::string kRedKey = "/sim/DS_CONTROL/alliance/red?";
const std::string kRateKey = "/sim/DS_CONTROL/timing_hz";

const std::string kJoystickPrefix = "/sim/joystick/";

// The joystick plug-in's limits, by the entry's last segment.
std::string JoystickReason(const std::string& key, const zelto::Value& written) {
  // Takes what follows the last slash, so a key ending in "/axes" gives "axes". With no slash at
  // all, npos + 1 wraps to 0 and the whole key is compared.
  const std::string part = key.substr(key.rfind('/') + 1);
  if (part == "axes")
    return written.IsDoubleArray() ? "axes are kept within -1 to 1 (NaN reads 0), 12 at the most"
                                   : "takes a double[]; the value was left as it was";
  if (part == "buttons")
    return written.IsBooleanArray() ? "32 buttons at the most"
                                    : "takes a boolean[]; the value was left as it was";
  if (part == "povs")
    return written.IsDoubleArray()
               ? "hats are whole degrees 0 to 359 (modulo 360) or -1 for none, 12 at the most"
               : "takes a double[]; the value was left as it was";
  if (part == "name")
    return written.IsString() ? "cut to 63 bytes" : "takes a string; the value was left as it was";
  return "";
}

// The type test comes first, so a number or string counts as not true and GetBoolean is called on
// booleans alone.
bool IsTrue(const zelto::Value& v) { return v.IsBoolean() && v.GetBoolean() != 0; }

// A joystick part at rest, as long as the part it replaces: axes centred,
// buttons released, hats at none. The name stays.
std::shared_ptr<zelto::Value> JoystickNeutral(const std::string& key, const zelto::Value& current) {
  const std::string part = key.substr(key.rfind('/') + 1);
  // The length is taken from the current value: six axes become six zeros, two hats become -1, -1.
  if ((part == "axes" || part == "povs") && current.IsDoubleArray())
    return zelto::Value::MakeDoubleArray(
        std::vector<double>(current.GetDoubleArray().size(), part == "axes" ? 0 : -1));
  if (part == "buttons" && current.IsBooleanArray())
    return zelto::Value::MakeBooleanArray(std::vector<int>(current.GetBooleanArray().size(), 0));
  // Null stands for "no neutral value": the name, an unknown part, or a part that holds another
  // type than expected.
  return nullptr;
}

bool EStopEngaged(ZELTO_Inst inst) {
  // The pointer is empty when the entry has no value, which counts as not engaged.
  auto estop = zelto::GetEntryValue(zelto::GetEntry(inst, kEStopKey));
  return estop && IsTrue(*estop);
}

// A number limited to a range, or a value that is no number at all.
std::string RangeReason(const zelto::Value& written, const char* range) {
  // The type is checked before GetDouble, and NaN before the range, because NaN was not limited
  // but refused.
  if (!written.IsDouble()) return "takes a number; the value was left as it was";
  if (std::isnan(written.GetDouble())) return "not a number; the value was left as it was";
  return std::string("kept within ") + range;
}

}  // namespace

zelto::ConsoleOptions ConsoleRules(int timeoutMs) {
  zelto::ConsoleOptions console;
  console.timeoutMs = timeoutMs;
  // These are the same two keys as in lossWrites, so that whatever gives a console control is also
  // undone when it is lost. Keep both lists in step.
  console.holdKeys = {kEnabledKey, kPracticeMatchRunningKey};
  console.lossWrites = {{kEnabledKey, zelto::Value::MakeBoolean(false)},
                        {kPracticeMatchRunningKey, zelto::Value::MakeBoolean(false)}};
  // The prefix takes in every joystick entry, the name included; JoystickNeutral then picks the
  // parts that have a rest value.
  console.feedPrefixes = {kJoystickPrefix};
  console.neutral = JoystickNeutral;
  return console;
}

bool IsUrgentWrite(const zelto::RemoteWrite& write) {
  // Only a boolean false releases the stop, so the number 0 or a string is urgent here too.
  if (write.key == kEStopKey) return !(write.value->IsBoolean() && write.value->GetBoolean() == 0);
  // The opposite polarity to the stop: only a boolean true can wait, while false, 1 or "true" is
  // urgent.
  if (write.key == kEnabledKey || write.key == kPracticeMatchRunningKey) return !IsTrue(*write.value);
  return false;
}

// Works from the key, the written type and the settled value. The first matching key decides, so
// the order of the tests matters.
std::string SettledReason(ZELTO_Inst inst, const std::string& key, const zelto::Value& written,
                          const zelto::Value& settled) {
  if (key == kEnabledKey) {
    if (!written.IsBoolean()) return "takes a boolean; anything else disables";
    // The stop is read now, not at the time of the write. If it is not engaged, the cause of the
    // refusal is unknown and the reason stays empty.
    if (IsTrue(written) && !IsTrue(settled) && EStopEngaged(inst)) return "the emergency stop is engaged";
    return "";
  }
  if (key == kEStopKey)
    return written.IsBoolean() ? "" : "takes a boolean; anything else engages the emergency stop";
  if (key.compare(0, kModePrefix.size(), kModePrefix) == 0) {
    if (!written.IsBoolean()) return "takes a boolean; anything else counts as a release";
    // For example, false written to the selected mode comes back as true, since a release alone
    // selects nothing else.
    if (!IsTrue(written) && IsTrue(settled))
      return "one mode is always selected: press another mode to leave it";
    return "";
  }
  if (key == kStationKey) return RangeReason(written, "1 to 3");
  if (key == kRateKey) return RangeReason(written, "1 to 100");
  if (key == kRedKey) return written.IsBoolean() ? "" : "takes a boolean; the value was left as it was";
  // As for enabled?, a start that settled on false is put down to the stop only while the stop is
  // engaged.
  if (key == kPracticeMatchRunningKey && IsTrue(written) && !IsTrue(settled) && EStopEngaged(inst))
    return "the emergency stop is engaged";
  if (key.compare(0, kJoystickPrefix.size(), kJoystickPrefix) == 0) return JoystickReason(key, written);
  return "";
}

}  // namespace ostrel
