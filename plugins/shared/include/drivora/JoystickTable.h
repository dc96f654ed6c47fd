// JoystickTable.h: the joystick plug-in's tables, the one home of their keys,
// empty and rest values, the limits a write is held to and why.
//
// Header only, and no state: the plug-in applies it, and the host applies it
// again to tell a writer whether its own value, limited, is what the entry
// settled on, or whether another write came since. The limits are the HAL's
// (ostrelHal/Joystick.h). Every function may be called from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelHal/Joystick.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace joystick {

// Joystick N (0 to HALSIM_JOYSTICK_COUNT - 1) is the table "/sim/joystick/N",
// one entry per part.
inline constexpr std::string_view kPrefix = "/sim/joystick/";
inline constexpr int kCount = HALSIM_JOYSTICK_COUNT;

enum Part { kAxes, kButtons, kPovs, kName, kPartCount };

inline constexpr const char* kPartNames[kPartCount] = {"axes", "buttons", "povs", "name"};
inline constexpr ZELTO_Type kPartKinds[kPartCount] = {ZELTO_DOUBLE_ARRAY, ZELTO_BOOLEAN_ARRAY,
                                                      ZELTO_DOUBLE_ARRAY, ZELTO_STRING};
// Elements of an array part at the most (none for the name).
inline constexpr size_t kMaxElements[kPartCount] = {HALSIM_JOYSTICK_MAX_AXES, HALSIM_JOYSTICK_MAX_BUTTONS,
                                                    HALSIM_JOYSTICK_MAX_POVS, 0};
inline constexpr size_t kMaxNameBytes = HALSIM_JOYSTICK_NAME_BYTES - 1;

// The key of one part of one joystick.
inline std::string Key(int joystick, Part part) {
  return std::string(kPrefix) + std::to_string(joystick) + "/" + kPartNames[part];
}

// The part a key's last segment names ("/sim/joystick/0/axes"), if any.
inline std::optional<Part> PartOfKey(const std::string& key) {
  const std::string last = key.substr(key.rfind('/') + 1);
  for (int p = 0; p < kPartCount; ++p)
    if (last == kPartNames[p]) return static_cast<Part>(p);
  return std::nullopt;
}

// What a part holds with nothing connected, as published at start.
inline std::shared_ptr<zelto::Value> Empty(Part part) {
  switch (part) {
    case kButtons:
      return zelto::Value::MakeBooleanArray({});
    case kName:
      return zelto::Value::MakeString("");
    default:
      return zelto::Value::MakeDoubleArray({});
  }
}

// A part at rest, as long as the value it replaces: axes centred, buttons
// released, hats at none. Null for the name, which has no rest, and for a
// value of another kind than the part's.
inline std::shared_ptr<zelto::Value> Neutral(Part part, const zelto::Value& current) {
  if ((part == kAxes || part == kPovs) && current.IsDoubleArray())
    return zelto::Value::MakeDoubleArray(
        std::vector<double>(current.GetDoubleArray().size(), part == kAxes ? 0.0 : -1.0));
  if (part == kButtons && current.IsBooleanArray())
    return zelto::Value::MakeBooleanArray(std::vector<int>(current.GetBooleanArray().size(), 0));
  return nullptr;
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

// Why `written` settles on another value than itself: the rule Limit applied,
// or, for a value of another kind, that it was refused.
inline std::string LimitReason(Part part, const zelto::Value& written) {
  const std::string most = ", " + std::to_string(kMaxElements[part]) + " at the most";
  if (written.type() != kPartKinds[part])
    return "takes a " + std::string(zelto::KindName(kPartKinds[part])) + "; the value was left as it was";
  switch (part) {
    case kAxes:
      return "axes are kept within -1 to 1 (NaN reads 0)" + most;
    case kButtons:
      return std::to_string(kMaxElements[part]) + " buttons at the most";
    case kPovs:
      return "hats are whole degrees 0 to 359 (modulo 360) or -1 for none" + most;
    case kName: {
      const std::string& text = written.GetString();
      const bool cut = text.size() > kMaxNameBytes;
      const bool cleaned = zelto::CleanText(text, text.size()) != text;
      const std::string kCleaned = "control, bidi and invisible characters read ?";
      if (!cut) return kCleaned;
      const std::string kCut = "cut to " + std::to_string(kMaxNameBytes) + " bytes";
      return cleaned ? kCut + "; " + kCleaned : kCut;
    }
    default:
      return "";
  }
}

}  // namespace joystick
