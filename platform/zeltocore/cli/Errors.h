// Errors.h: how zelto says what went wrong, as a line "zelto: MESSAGE" on
// stderr or, under --json, as one JSON object per line:
//   {"error":"no_such_entry","message":"no such entry /x","key":"/x"}
// Warnings that do not change the exit status read {"warning":CODE,...}.
// The codes are stable (docs/cli.md lists them with their exit status).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Output.h"

namespace zelto::cli {

namespace error {
inline constexpr char kUsage[] = "usage";                   // 2
inline constexpr char kBadRecording[] = "bad_recording";    // 2
inline constexpr char kCannotRead[] = "cannot_read";        // 2
inline constexpr char kCannotWrite[] = "cannot_write";      // 2
inline constexpr char kNoSuchEntry[] = "no_such_entry";     // 1
inline constexpr char kCannotConnect[] = "cannot_connect";  // 3
inline constexpr char kUnauthorized[] = "unauthorized";     // 3: the token was refused
inline constexpr char kRefused[] = "refused";               // 3: a write refused
inline constexpr char kLost[] = "connection_lost";          // 3
inline constexpr char kUnconfirmed[] = "unconfirmed";       // 3: no answer to a write in time
inline constexpr char kServer[] = "server_error";           // printed as it comes; no exit status
inline constexpr char kSettled[] = "settled";               // 4
inline constexpr char kTimeout[] = "timeout";               // 5
inline constexpr char kInterrupted[] = "interrupted";       // 130
}  // namespace error

namespace warning {
inline constexpr char kNewEntry[] = "new_entry";
inline constexpr char kReadOnlySkipped[] = "read_only_skipped";
inline constexpr char kCutLine[] = "cut_line";
inline constexpr char kNotAKey[] = "not_a_key";  // play: MCAP messages that are no key's JSON value
inline constexpr char kNoChannelLeft[] = "no_channel_left";  // record --format mcap: 65535 channels made
inline constexpr char kHistory[] = "history";                // the shell cannot read or keep it
inline constexpr char kReconnecting[] = "reconnecting";      // the shell, after a lost connection
}  // namespace warning

// Set once from --json (or per line in the shell); any thread may read it.
void SetJsonErrors(bool json);
bool JsonErrors();

// `message` reads as the text after "zelto: "; `extra` (an object or null)
// adds members to the JSON form, such as "key". Keys and values in
// `message` are escaped by the caller, as for any line of output.
void PrintError(std::string_view code, const std::string& message, const nlohmann::json& extra = nullptr)
    REQUIRES(g_outMutex);
void ReportError(std::string_view code, const std::string& message, const nlohmann::json& extra = nullptr)
    EXCLUDES(g_outMutex);
void PrintWarning(std::string_view code, const std::string& message, const nlohmann::json& extra = nullptr)
    REQUIRES(g_outMutex);
void ReportWarning(std::string_view code, const std::string& message, const nlohmann::json& extra = nullptr)
    EXCLUDES(g_outMutex);

// `why` from the client's GetLastError, without the words the caller's own
// message already begins with ("connection lost: connection lost: ...").
std::string WithoutPrefix(const std::string& why, std::string_view prefix);

}  // namespace zelto::cli
