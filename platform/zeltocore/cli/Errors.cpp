// Errors.cpp: error and warning lines, as text or JSON.
#include "Errors.h"

#include <atomic>

#include "Text.h"

namespace zelto::cli {

namespace {

// Formats one error or warning and sends it to stderr, as prose or as a JSON object, depending on
// a flag that any thread may read. The Report functions take g_outMutex themselves and must not be
// called with it held; the Print functions need it held already.
std::atomic<bool> g_json{false};

void Print(const char* member, std::string_view code, const std::string& message, const nlohmann::json& extra)
    REQUIRES(g_outMutex) {
  if (!JsonErrors()) {
    PrintLine(stderr, "zelto: " + message);
    return;
  }
  nlohmann::json j = {{member, std::string(code)}, {"message", message}};
  // The default extra is null and adds nothing; a member named like one set above replaces it.
  if (extra.is_object())
    for (const auto& [name, value] : extra.items()) j[name] = value;
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw in the
  // middle of reporting an error.
  PrintLine(stderr, PrintableJson(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace

void SetJsonErrors(bool json) { g_json = json; }

bool JsonErrors() { return g_json; }

void PrintError(std::string_view code, const std::string& message, const nlohmann::json& extra) {
  Print("error", code, message, extra);
}

void ReportError(std::string_view code, const std::string& message, const nlohmann::json& extra) {
  drivora::MutexLock lock(g_outMutex);
  Print("error", code, message, extra);
}

void PrintWarning(std::string_view code, const std::string& message, const nlohmann::json& extra) {
  Print("warning", code, message, extra);
}

void ReportWarning(std::string_view code, const std::string& message, const nlohmann::json& extra) {
  drivora::MutexLock lock(g_outMutex);
  Print("warning", code, message, extra);
}

std::string WithoutPrefix(const std::string& why, std::string_view prefix) {
  if (why.compare(0, prefix.size(), prefix) == 0) return why.substr(prefix.size());
  return why;
}

}  // namespace zelto::cli
