// JoystickLimits.h: what a joystick entry settles on for a client's write.
// Header-only: the plug-in applies it, and the host (ControlRules.cpp) applies
// it again to tell a writer whether its own value, limited, is what the entry
// settled on, or whether another write came since.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrelHal/Joystick.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace joystick {

enum Part { kAxes, kButtons, kPovs, kName, kPartCount };

inline constexpr const char* kPartNames[kPartCount] = {"axes", "buttons", "povs", "name"};
inline constexpr size_t kMaxElements[kPartCount] = {HALSIM_JOYSTICK_MAX_AXES, HALSIM_JOYSTICK_MAX_BUTTONS,
                                                    HALSIM_JOYSTICK_MAX_POVS, 0};
inline constexpr size_t kMaxNameBytes = HALSIM_JOYSTICK_NAME_BYTES - 1;

// The part a key's last segment names ("/sim/joystick/0/axes"), if any.
inline std::optional<Part> PartOfKey(const std::string& key) {
  const std::string last = key.substr(key.rfind('/') + 1);
  for (int p = 0; p < kPartCount; ++p)
    if (last == kPartNames[p]) return static_cast<Part>(p);
  return std::nullopt;
}

inline double LimitAxis(double v) {
  if (std::isnan(v)) return 0.0;
  return v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v;
}

inline double LimitPov(double v) {
  if (!std::isfinite(v) || v < 0) return -1.0;
  const double whole = std::fmod(std::round(v), 360.0);
  return whole == 0.0 ? 0.0 : whole;  // -0.0 and 360 read 0
}

// The value a part settles on for what a client wrote: the HAL's limits
// applied, and a name cleaned as the server cleans every client's text it
// prints (it reaches the HAL, the robot view, logs and terminals). Null when
// the value is of another kind than the part's.
inline std::shared_ptr<zelto::Value> Limit(Part part, const zelto::Value& written) {
  const size_t max = kMaxElements[part];
  switch (part) {
    case kAxes:
    case kPovs: {
      if (!written.IsDoubleArray()) return nullptr;
      const auto& given = written.GetDoubleArray();
      std::vector<double> limited(given.begin(), given.begin() + std::min(given.size(), max));
      for (double& v : limited) v = part == kAxes ? LimitAxis(v) : LimitPov(v);
      return zelto::Value::MakeDoubleArray(std::move(limited));
    }
    case kButtons: {
      if (!written.IsBooleanArray()) return nullptr;
      const auto& given = written.GetBooleanArray();
      return zelto::Value::MakeBooleanArray(
          std::vector<int>(given.begin(), given.begin() + std::min(given.size(), max)));
    }
    case kName:
      if (!written.IsString()) return nullptr;
      return zelto::Value::MakeString(zelto::CleanText(written.GetString(), kMaxNameBytes));
    default:
      return nullptr;
  }
}

}  // namespace joystick
