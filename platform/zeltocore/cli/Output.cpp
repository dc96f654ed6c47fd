// Output.cpp: entries and write results as zelto prints them.
#include "Output.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Errors.h"
#include "ExitStatus.h"
#include "Text.h"
#include "zelto/protocol.h"

namespace zelto::cli {

// Turns entries and write results into lines of text and an exit status. The text functions only
// build strings, for the caller to pass to PrintLine. ReportWrite takes g_outMutex itself for all
// its lines, so it uses PrintError and must be called without the lock.
drivora::Mutex g_outMutex;

// Three stdio calls: a line printed meanwhile by another thread (an error
// handler's, on stderr to the same terminal) could land inside it.
void PrintLine(FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string EntryText(const std::string& key, const Value& value, bool json) {
  if (json) return PrintableJson(FormatEntry(key, value));
  return Printable(key) + " " + std::string(KindName(value.type())) + " " + ValueText(value);
}

std::string RawText(const Value& value, bool json) {
  if (json) return PrintableJson(FormatValue(value));
  if (value.type() != ZELTO_STRING) return ValueText(value);
  // Only a terminal gets the printable form; a pipe or a file gets the string's exact bytes.
  return isatty(STDOUT_FILENO) ? Printable(value.GetString()) : value.GetString();
}

int ReportWrite(const WriteResult& result, const std::function<bool(const ServerError&)>& skip) {
  drivora::MutexLock lock(g_outMutex);
  int rc = kOk;
  for (const ServerError& e : result.errors) {
    if (skip && skip(e)) continue;
    PrintError(error::kRefused,
               "refused: " + Printable(e.code) + (e.key.empty() ? "" : " for " + Printable(e.key)) + ": " +
                   Printable(e.message),
               {{"code", e.code}, {"key", e.key}});
    rc = kNoServer;
  }
  // Refusals may be counted without any error to show for them. When errors did come but skip
  // passed over all of them, the status stays kOk.
  if (rc == kOk && result.refused != 0 && result.errors.empty()) rc = kNoServer;
  for (const auto& settled : result.settled) {
    const std::string kind(KindName(settled.value->type()));
    PrintError(error::kSettled,
               Printable(settled.key) + " settled on " + kind + " " + ValueText(*settled.value) +
                   (settled.reason.empty() ? "" : " (" + Printable(settled.reason) + ")"),
               {{"key", settled.key},
                {"kind", kind},
                {"value", nlohmann::json::parse(FormatValue(*settled.value), nullptr, false)},
                {"reason", settled.reason}});
  }
  // A refusal outranks a settled value: with both, the status is kNoServer.
  if (rc == kOk && !result.settled.empty()) rc = kSettledElsewhere;
  return rc;
}

}  // namespace zelto::cli
