// Set.cpp: zelto set.
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Suggest.h"
#include "Text.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

// VALUE as a value of `kind`, or null when it is not one.
std::shared_ptr<zelto::Value> ValueFromArgument(ZELTO_Type kind, const std::string& text, std::string* why) {
  // The kind alone decides how the text is read: "1" becomes true for a boolean, 1.0 for a double,
  // and stays "1" for a string. A refusal here sets *why and returns null, which RunSet reports as
  // a usage error.
  switch (kind) {
    case ZELTO_BOOLEAN:
      if (text == "true" || text == "1") return zelto::Value::MakeBoolean(true);
      if (text == "false" || text == "0") return zelto::Value::MakeBoolean(false);
      *why = "a boolean is true, false, 1 or 0";
      return nullptr;
    case ZELTO_DOUBLE: {
      // These three spellings are matched exactly. from_chars would also read forms such as "inf"
      // or "nan", but the isfinite test below refuses those.
      if (text == "NaN") return zelto::Value::MakeDouble(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return zelto::Value::MakeDouble(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return zelto::Value::MakeDouble(-std::numeric_limits<double>::infinity());
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // The number must fill the whole text and fit a double: "1.5x" stops before the x, "1e999"
      // is out of range, and "inf" parses but is not finite.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        *why = "not a number (use NaN, Infinity or -Infinity for those)";
        return nullptr;
      }
      return zelto::Value::MakeDouble(d);
    }
    case ZELTO_STRING:
      // The limit counts bytes, not characters; a string of exactly kMaxStringBytes still passes.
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
  // An odd count is at least one, so pairs.back() exists here.
  if (pairs.size() % 2 != 0) {
    ReportError(error::kUsage, "set takes KEY VALUE pairs; " + Printable(pairs.back()) + " has no value",
                {{"key", pairs.back()}});
    return kUsage;
  }
  std::vector<zelto::RemoteWrite> writes;
  // Nothing is sent inside this loop, so a return from it drops the pairs already checked too: in
  // "/a 1 /b x", a bad x for /b also leaves /a unwritten.
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const std::string& key = pairs[i];
    const std::string& text = pairs[i + 1];
    if (auto why = zelto::CheckKey(key)) {
      ReportError(error::kUsage, "bad key \"" + Printable(key) + "\": " + *why, {{"key", key}});
      return kUsage;
    }
    ZELTO_Type kind = ZELTO_UNASSIGNED;
    auto current = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
    // One --kind covers every pair and is used even when the entry exists with another kind. A
    // missing entry is then allowed, with a note only when its key resembles an existing one.
    if (!kindName.empty()) {
      kind = zelto::KindFromName(kindName);
      if (!current) {
        if (std::string close = DidYouMean(s.inst, key); !close.empty())
          ReportWarning(warning::kNewEntry, "note: " + Printable(key) + " is a new entry" + close,
                        {{"key", key}});
      }
    } else if (current) {
      // Without --kind the mirror's present value supplies the kind, so "1" for an entry that
      // holds a double is written as a double.
      kind = current->type();
    } else {
      std::string close = DidYouMean(s.inst, key);
      ReportError(error::kUsage,
                  close.empty() ? Printable(key) + " does not exist yet: give its kind with --kind"
                                : "no such entry " + Printable(key) + close + " (--kind creates a new one)",
                  {{"key", key}});
      return kUsage;
    }
    std::string why;
    auto value = ValueFromArgument(kind, text, &why);
    if (!value) {
      ReportError(error::kUsage,
                  "bad " + std::string(zelto::KindName(kind)) + " value \"" + Printable(text) + "\" for " +
                      Printable(key) + ": " + why,
                  {{"key", key}});
      return kUsage;
    }
    // A key given twice adds two writes, in the order typed.
    writes.push_back(zelto::RemoteWrite{key, std::move(value)});
  }
  zelto::WriteResult result;
  // Both failures exit with kNoServer; the reported error tells a connection that is still up but
  // gave no confirmation from one that is gone.
  if (!s.client->Write(writes, kSyncWait, &result)) {
    std::string last = s.client->GetLastError();
    ReportError(s.client->IsConnected() ? error::kUnconfirmed : error::kLost,
                "the server did not confirm the write" + (last.empty() ? "" : ": " + Printable(last)));
    return kNoServer;
  }
  return ReportWrite(result);
}

}  // namespace zelto::cli
