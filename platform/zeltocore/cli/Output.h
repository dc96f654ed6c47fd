// Output.h: how zelto prints entries and the server's answers to a write.
//
// Lines printed from the main thread and from the client's threads (error
// handler, listeners) are kept whole by g_outMutex: every call here that
// prints takes it or REQUIRES it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "drivora/thread_safety.h"
#include "zelto/client.h"
#include "zelto/zelto.h"

namespace zelto::cli {

// Keeps lines whole when a listener and the main thread print.
extern drivora::Mutex g_outMutex;

// Writes `line` and a newline to `out` and flushes it.
void PrintLine(FILE* out, const std::string& line) REQUIRES(g_outMutex);

// "KEY KIND VALUE", or the entry as JSON, escaped for a terminal.
std::string EntryText(const std::string& key, const Value& value, bool json);

// The value alone, for $(zelto get --raw KEY): a string as its own bytes,
// escaped only when a terminal reads it.
std::string RawText(const Value& value, bool json);

// Prints what the server did with a write on stderr: refusals (kNoServer)
// and settled values (kSettledElsewhere); kOk when neither. `skip` may take
// refusals the caller handles itself; it runs under g_outMutex.
int ReportWrite(const WriteResult& result, const std::function<bool(const ServerError&)>& skip = nullptr)
    EXCLUDES(g_outMutex);

}  // namespace zelto::cli
