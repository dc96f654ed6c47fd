// CommandLine.h: zelto's options and subcommands, parsed from the program's
// arguments or from one line typed in its shell, and the run of one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Recording.h"
#include "Session.h"

namespace zelto::cli {

// Everything a command line says; one per line in the shell.
struct Invocation {
  // The program's own options; the shell keeps those it was started with.
  std::string server;
  std::string tokenFile;
  bool console = false;
  bool json = false;

  std::string command;  // the subcommand; "" when none was given
  std::string prefix;   // ls, record, play
  bool keysOnly = false;
  std::string key;  // get
  bool raw = false;
  std::vector<std::string> pairs;  // set
  std::string kind;
  bool hold = false;
  WatchOptions watch;
  std::string file;                    // record
  std::string recordFormat = "jsonl";  // record: jsonl or mcap
  double duration = 0;
  PlayOptions play;
  Recording recording;  // play's, once Prepare has read it
};

enum class Context {
  kProgram,  // zelto's arguments
  kShell,    // a line of the shell: no --server, --token-file, --console or shell
};

// Parses `args`, the words after the program's name, into *inv. Nothing when
// a subcommand (or none) was given; else the exit status, once --help or
// --version are printed (kOk) or a usage error is said (kUsage).
std::optional<int> ParseCommandLine(std::vector<std::string> args, Context context, Invocation* inv);

// What a subcommand needs before it connects: play's recording, read and
// checked whole. kOk, or kUsage with the reason said.
int Prepare(Invocation* inv);

// True for a subcommand that needs no server: play --summary.
bool RunsOffline(const Invocation& inv);

// Runs a parsed and prepared subcommand; `s` is connected unless
// RunsOffline(inv), and then not used.
int RunCommand(Session& s, const Invocation& inv, Waiter& waiter);

// Whether the subcommand waits for signals (watch, record, play, set --hold).
bool Waits(const Invocation& inv);

}  // namespace zelto::cli
