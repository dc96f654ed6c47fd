// Set.cpp: zelto set.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "Commands.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Suggest.h"
#include "Text.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

// VALUE as a value of `kind`, or null when it is not one.
std::shared_ptr<zelto::Value> ValueFromArgument(ZELTO_Type kind, const std::string& text, std::string* why) {
  switch (kind) {
    case ZELTO_BOOLEAN:
      if (text == "true" || text == "1") return zelto::Value::MakeBoolean(true);
      if (text == "false" || text == "0") return zelto::Value::MakeBoolean(false);
      *why = "a boolean is true, false, 1 or 0";
      return nullptr;
    case ZELTO_DOUBLE: {
      if (text == "NaN") return zelto::Value::MakeDouble(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return zelto::Value::MakeDouble(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return zelto::Value::MakeDouble(-std::numeric_limits<double>::infinity());
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        *why = "not a number (use NaN, Infinity or -Infinity for those)";
        return nullptr;
      }
      return zelto::Value::MakeDouble(d);
    }
    case ZELTO_STRING:
      if (text.size() > zelto::kMaxStringBytes) {
        *why = "strings are limited to " + std::to_string(zelto::kMaxStringBytes) + " bytes";
        return nullptr;
      }
      return zelto::Value::MakeString(text);
    case ZELTO_BOOLEAN_ARRAY:
    case ZELTO_DOUBLE_ARRAY:
      return zelto::ParseValue(kind, text, why);
    default:
      *why = "unknown kind";
      return nullptr;
  }
}

}  // namespace

// Every KEY VALUE pair is checked before anything is sent, then all go in
// one set, so the server takes them together and acknowledges them once.
int RunSet(Session& s, const std::vector<std::string>& pairs, const std::string& kindName) {
  if (pairs.size() % 2 != 0) {
    std::fprintf(stderr, "zelto: set takes KEY VALUE pairs; %s has no value\n",
                 Printable(pairs.back()).c_str());
    return kUsage;
  }
  std::vector<zelto::RemoteWrite> writes;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const std::string& key = pairs[i];
    const std::string& text = pairs[i + 1];
    if (auto why = zelto::CheckKey(key)) {
      std::fprintf(stderr, "zelto: bad key \"%s\": %s\n", Printable(key).c_str(), why->c_str());
      return kUsage;
    }
    ZELTO_Type kind = ZELTO_UNASSIGNED;
    auto current = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
    if (!kindName.empty()) {
      kind = zelto::KindFromName(kindName);
      if (!current) {
        if (std::string close = DidYouMean(s.inst, key); !close.empty())
          std::fprintf(stderr, "zelto: note: %s is a new entry%s\n", Printable(key).c_str(), close.c_str());
      }
    } else if (current) {
      kind = current->type();
    } else {
      std::string close = DidYouMean(s.inst, key);
      if (close.empty())
        std::fprintf(stderr, "zelto: %s does not exist yet: give its kind with --kind\n",
                     Printable(key).c_str());
      else
        std::fprintf(stderr, "zelto: no such entry %s%s (--kind creates a new one)\n", Printable(key).c_str(),
                     close.c_str());
      return kUsage;
    }
    std::string why;
    auto value = ValueFromArgument(kind, text, &why);
    if (!value) {
      std::fprintf(stderr, "zelto: bad %s value \"%s\" for %s: %s\n",
                   std::string(zelto::KindName(kind)).c_str(), Printable(text).c_str(),
                   Printable(key).c_str(), why.c_str());
      return kUsage;
    }
    writes.push_back(zelto::RemoteWrite{key, std::move(value)});
  }
  zelto::WriteResult result;
  if (!s.client->Write(writes, kSyncWait, &result)) {
    std::string last = s.client->GetLastError();
    std::fprintf(stderr, "zelto: the server did not confirm the write%s%s\n", last.empty() ? "" : ": ",
                 Printable(last).c_str());
    return kNoServer;
  }
  return ReportWrite(result);
}

}  // namespace zelto::cli
