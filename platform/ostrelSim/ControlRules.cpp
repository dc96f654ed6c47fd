// ControlRules.cpp: the console rules and the reasons behind the plug-ins'
// corrections, as the host explains them to writers.
#include "ControlRules.h"

#include <optional>

#include "PracticeMatch.h"
#include "drivora/ControlTable.h"
#include "drivora/JoystickTable.h"

namespace ostrel {

namespace {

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
  return joystick::LimitReason(*part, written);
}

std::shared_ptr<zelto::Value> JoystickNeutral(const std::string& key, const zelto::Value& current) {
  const std::optional<joystick::Part> part = joystick::PartOfKey(key);
  return part ? joystick::Neutral(*part, current) : nullptr;
}

bool EStopEngaged(ZELTO_Inst inst) {
  auto estop = zelto::GetEntryValue(zelto::GetEntry(inst, control::kEStop.key));
  return estop && control::EngagesEStop(*estop);
}

// A number limited to its entry's range as the plug-in limits it, or a value
// that is no number at all.
std::string RangeReason(const control::NumberEntry& entry, const zelto::Value& written,
                        const zelto::Value& settled) {
  if (control::IsUsableNumber(written) &&
      (!settled.IsDouble() || control::Limit(entry, written.GetDouble()) != settled.GetDouble()))
    return kWrittenAgain;
  return control::reason::OfNumber(entry, written);
}

}  // namespace

zelto::ConsoleOptions ConsoleRules(int timeoutMs) {
  zelto::ConsoleOptions console;
  console.timeoutMs = timeoutMs;
  console.holdKeys = {control::kEnabled.key, kPracticeMatchRunningKey};
  console.lossWrites = {{control::kEnabled.key, zelto::Value::MakeBoolean(false)},
                        {kPracticeMatchRunningKey, zelto::Value::MakeBoolean(false)}};
  console.feedPrefixes = {std::string(joystick::kPrefix)};
  console.neutral = JoystickNeutral;
  return console;
}

bool IsUrgentWrite(const zelto::RemoteWrite& write) {
  if (write.key == control::kEStop.key) return control::EngagesEStop(*write.value);
  if (write.key == control::kEnabled.key) return !control::Enables(*write.value);
  if (write.key == kPracticeMatchRunningKey) return !control::IsBooleanTrue(*write.value);
  return false;
}

std::string SettledReason(ZELTO_Inst inst, const std::string& key, const zelto::Value& written,
                          const zelto::Value& settled) {
  namespace reason = control::reason;
  if (key == control::kEnabled.key) {
    if (!written.IsBoolean()) return reason::kEnableKind;
    if (control::Enables(written) && !control::IsBooleanTrue(settled) && EStopEngaged(inst))
      return reason::kEStopEngaged;
    return "";
  }
  if (key == control::kEStop.key) return written.IsBoolean() ? "" : reason::kEStopKind;
  if (control::InTable(key, control::kModeTable)) {
    if (!written.IsBoolean()) return reason::kModeKind;
    if (!control::Presses(written) && control::IsBooleanTrue(settled)) return reason::kModeKept;
    return "";
  }
  if (key == control::kStation.key) return RangeReason(control::kStation, written, settled);
  if (key == control::kTimingHz.key) return RangeReason(control::kTimingHz, written, settled);
  if (key == control::kRed.key) return control::IsColour(written) ? "" : reason::kColourKind;
  if (key == kPracticeMatchRunningKey) {
    const bool settledFalse = settled.IsBoolean() && !control::IsBooleanTrue(settled);
    if (!written.IsBoolean()) return settledFalse ? kPracticeMatchKindReason : kWrittenAgain;
    if (control::IsBooleanTrue(written) && settledFalse && EStopEngaged(inst)) return reason::kEStopEngaged;
    return "";
  }
  if (key.starts_with(joystick::kPrefix)) return JoystickReason(key, written, settled);
  return "";
}

}  // namespace ostrel
