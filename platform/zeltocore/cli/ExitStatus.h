// ExitStatus.h: what zelto's exit status means, the one list every
// subcommand returns from (the --help footer says the same to users).
#pragma once

namespace zelto::cli {

constexpr int kOk = 0;
constexpr int kNoEntry = 1;
// A bad option or value, a bad recording included.
constexpr int kUsage = 2;
// Cannot connect, the server refused (token, read-only, ...) or the
// connection was lost.
constexpr int kNoServer = 3;
// The server took a write but its value settled on another one.
constexpr int kSettledElsewhere = 4;
constexpr int kTimedOut = 5;       // watch --timeout passed first
constexpr int kInterrupted = 130;  // play interrupted

}  // namespace zelto::cli
