// Shell.h: zelto's interactive shell, one subcommand a line on a terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Session.h"

namespace zelto::cli {

// Reads lines from the terminal until exit, quit or end of input and runs
// each as a subcommand on one connection, made first (kNoServer when it
// cannot be) and made again before a command once it was lost. Ctrl-C ends
// a waiting command (watch, record, play, set --hold) and returns to the
// prompt. History is kept in HistoryPath(). `startup` holds the program's
// own options. Signals must be blocked (Waiter::Block) before it is called.
int RunShell(Session& s, const Invocation& startup, const std::string& token, Waiter& waiter);

// $XDG_STATE_HOME/zelto/history, else ~/.local/state/zelto/history;
// nothing when neither variable names an absolute folder.
std::optional<std::string> HistoryPath();

// A line split into words as a shell would: blanks between words, '...'
// and "..." quote, a backslash escapes the next character. Nothing, with
// why, for an unclosed quote.
std::optional<std::vector<std::string>> SplitLine(const std::string& line, std::string* why);

}  // namespace zelto::cli
