// main.cpp: zelto, the command-line client: its options, and the dispatch to
// the subcommand that lists, reads, writes, watches, records or replays the
// entries of a zelto server through a local mirror (zelto::Client).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "ExitStatus.h"
#include "Recording.h"
#include "Session.h"
#include "Text.h"
#include "drivora/version.h"
#include "zelto/protocol.h"
#include "zelto/token.h"

namespace zelto::cli {

namespace {

// Declares the command line with CLI11, parses it, connects and runs the one subcommand chosen,
// whose result becomes the exit status. The order of steps matters: words of set that CLI11 would
// misread are swapped for indexes before parsing and put back after it, and the token file and a
// recording to play are read before connecting, so a bad file ends as a usage error without a
// connection. CLI11 keeps references to the option variables, so they are declared here and must
// live until parsing is over.
int Run(int argc, char** argv) {
  CLI::App app{"zelto: lists, reads, writes, watches, records and replays the entries of a zelto server.",
               "zelto"};
  const std::string path = zelto::kWebSocketPath;
  app.footer(
      "SERVER: the page's URL as ostrel-sim prints it (http://HOST:PORT/), ws://HOST:PORT[" + path +
      "], HOST:PORT\n"
      "(port " +
      std::to_string(zelto::kDefaultPort) +
      " when left out) or PORT alone, on this machine (127.0.0.1); each means the server's WebSocket\n"
      "endpoint, " +
      path +
      ". A host of digits and dots is a whole IPv4 address (four numbers) or refused.\n"
      "Exit status: 0 success, 1 no such entry, 2 usage error (a bad value or recording), 3 cannot connect, "
      "refused\n"
      "by the server or connection lost, 4 set or play: a value settled on another (printed on stderr with "
      "the\n"
      "reason), 5 watch: --timeout passed first, 130 play: interrupted (how far it got is printed).\n"
      "VALUE: booleans true, false, 1, 0; doubles as numbers or NaN, Infinity, -Infinity (a negative number\n"
      "is a value, not an option); put -- before a string that begins with -. Quote keys ending in ?: the\n"
      "shell may take them for file patterns.");
  app.set_version_flag("--version", std::string("zelto ") + DRIVORA_VERSION);
  const char* env = std::getenv("ZELTO_SERVER");
  // An empty ZELTO_SERVER counts as unset. --server overwrites this value during parsing, so the
  // option wins over the variable and the variable over the default.
  std::string server = env != nullptr && *env != '\0' ? env : zelto::kDefaultUrl;
  std::string tokenFile;
  bool json = false;
  app.add_option("--server", server,
                 std::string("the server ($ZELTO_SERVER, else ") + zelto::kDefaultUrl + "); see SERVER")
      ->type_name("URL");
  app.add_option("--token-file", tokenFile, "file holding the server's access token")->type_name("PATH");
  app.add_flag("--json", json, "print one JSON object per line");
  bool console = false;
  app.add_flag("--console", console,
               "declare this client a console: when it goes (exits, is killed or stops answering) after it\n"
               "enabled the robot or started a match, the server disables it; a server that answers nothing\n"
               "for its console timeout counts as lost (exit 3); see set --hold");
  // Exactly one subcommand is required, so one branch of the dispatch at the end always applies.
  app.require_subcommand(1);
  // Lets the program's own options follow the subcommand, as in "zelto ls --json". Subcommands
  // inherit the setting when they are created, so it must come before the add_subcommand calls.
  app.fallthrough();

  // Shared by ls and record, which cannot both be given; watch has its own prefix in WatchOptions.
  std::string prefix;
  std::string key;
  std::string kind;
  CLI::App* ls = app.add_subcommand("ls", "list the entries under PREFIX (all by default)");
  ls->add_option("PREFIX", prefix, "key prefix");
  bool keysOnly = false;
  ls->add_flag("--keys", keysOnly, "print the keys alone");

  CLI::App* get = app.add_subcommand("get", "print one entry (exit 1 when there is none)");
  get->add_option("KEY", key, "full key")->required();
  bool raw = false;
  get->add_flag("--raw", raw, "print the value alone (a string unquoted; with --json, as JSON)");

  CLI::App* set = app.add_subcommand(
      "set",
      "write entries in one message and wait until the server has handled them; exit 4 when one settled on\n"
      "another value");
  std::vector<std::string> pairs;
  set->add_option("ENTRIES", pairs, "KEY VALUE [KEY VALUE ...]: full keys, each with its new value")
      ->required()
      ->type_name("");
  // CLI11 hands what follows "--" to the parent command once every positional
  // has a value; this one never gets any, so all of it stays with ENTRIES.
  std::vector<std::string> unused;
  // The empty group name keeps this positional out of the help text.
  set->add_option("MORE", unused)->group("");
  set->add_option("--kind", kind,
                  "boolean, double, string, boolean[] or double[] (default: each entry's kind); needed for\n"
                  "new entries. An array is written as JSON: '[0.5, -1]', '[true, false]'")
      ->check(CLI::IsMember({"boolean", "double", "string", "boolean[]", "double[]"}));
  bool hold = false;
  set->add_flag(
      "--hold", hold,
      "stay connected after the write until interrupted (exit 0) or the connection is lost (exit 3);\n"
      "with --console, the robot is disabled when this process goes (interrupted, killed or frozen),\n"
      "and a server silent for its console timeout after a ping counts as lost (\"server was silent\")");

  CLI::App* watch = app.add_subcommand("watch", "print each change under PREFIX until interrupted");
  WatchOptions watchOptions;
  watch->add_option("PREFIX", watchOptions.prefix, "key prefix");
  watch->add_flag("--initial", watchOptions.initial, "print the current values first");
  watch->add_flag("--timestamps", watchOptions.timestamps,
                  "begin each line with the time it arrived, in UTC (with --json: a \"time\" member)");
  watch->add_flag("--changes-only", watchOptions.changesOnly, "skip writes that leave a value as it was");
  // PositiveNumber refuses 0, so a count that is not positive can only mean that the option was
  // left out; the same holds for --timeout.
  watch->add_option("--count", watchOptions.count, "exit 0 after N changes (current values do not count)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  watch->add_option("--timeout", watchOptions.timeout, "exit 5 when S seconds pass first")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  CLI::App* record = app.add_subcommand(
      "record",
      "write the entries under PREFIX, then every change with its time, to FILE (- for stdout) as JSON\n"
      "lines, until interrupted");
  std::string file;
  record->add_option("FILE", file, "the recording")->required();
  record->add_option("PREFIX", prefix, "key prefix");
  // The check below admits only these two names, so comparing with "mcap" at the dispatch is
  // enough to tell them apart.
  std::string format = "jsonl";
  record->add_option("--format", format, "jsonl (JSON lines, the default) or mcap")
      ->check(CLI::IsMember({"jsonl", "mcap"}));
  // Stays 0 only when --duration is not given, since the check refuses an explicit 0.
  double duration = 0;
  record->add_option("--duration", duration, "stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  CLI::App* play = app.add_subcommand(
      "play",
      "write a recording's entries, then its changes with their original spacing; entries the server\n"
      "will not let a client write (read-only) are skipped and named. The whole file is checked first.");
  PlayOptions playOptions;
  play->add_option("FILE", playOptions.path, "a recording made by zelto record (- for stdin)")->required();
  play->add_option("--speed", playOptions.speed, "play X times as fast")
      ->type_name("X")
      ->check(CLI::PositiveNumber);
  play->add_flag("--loop", playOptions.loop, "start again at the end, until interrupted");

  // CLI11 takes an argument of '-' and a letter or a dot for an option
  // (-Infinity, -.5) and reads one written "[...]" as a list of its
  // comma-separated parts. Such values of set reach it as stand-ins it leaves
  // alone, a NUL (which no argument can hold) and their index, and come back
  // as written after parsing. CLI11 takes the arguments last first.
  std::vector<std::string> args;
  // The original words, in order; the number put after the NUL is an index into this list.
  std::vector<std::string> asWritten;
  std::string command;  // the first word that is neither an option nor its value
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const std::string_view before = i > 1 ? argv[i - 1] : "";
    // The word after one of these options is its value, not a subcommand: in "zelto --server set
    // get /k" the command is get. The form --server=URL needs no such care, as it is one word that
    // begins with a dash.
    const bool optionValue = before == "--kind" || before == "--server" || before == "--token-file";
    // Applies only once set has been seen. In "set /a -1 /b [1,2]" the word -1 becomes NUL and
    // "0", and [1,2] becomes NUL and "1". A string value in brackets is swapped too and comes back
    // unchanged.
    if (command == "set" && !optionValue &&
        ((arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') ||
         (!arg.empty() && arg.front() == '-' && LooksLikeNumber(arg)))) {
      asWritten.push_back(std::move(arg));
      arg = std::string(1, '\0') + std::to_string(asWritten.size() - 1);
    } else if (command.empty() && !optionValue && !arg.empty() && arg.front() != '-') {
      command = arg;
    }
    args.push_back(std::move(arg));
  }
  std::reverse(args.begin(), args.end());
  try {
    app.parse(std::move(args));
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; every other parse error is a usage error.
    return app.exit(e) == 0 ? kOk : kUsage;
  }
  // Must run before pairs is used: NUL and "1" turn back into asWritten[1], here [1,2]. Keys are
  // looked at as well as values, since a bracketed or numeric word may stand in either place. An
  // empty argument has no first character to test.
  for (std::string& value : pairs)
    if (!value.empty() && value.front() == '\0') value = asWritten.at(std::stoul(value.substr(1)));

  std::string token, tokenError;
  // Without --token-file the token stays empty and no file is read.
  if (!tokenFile.empty() && !zelto::ReadTokenFile(tokenFile, &token, &tokenError)) {
    std::fprintf(stderr, "zelto: %s\n", tokenError.c_str());
    return kUsage;
  }
  std::optional<std::vector<RecordedWrite>> recorded;
  // The file is loaded only for play, and a failure returns at once, so recorded holds a value by
  // the time RunPlay dereferences it.
  if (play->parsed() && !(recorded = LoadRecording(playOptions))) return kUsage;
  // A file past its size limit is then an error of write(), said as such.
  if (record->parsed()) ::signal(SIGXFSZ, SIG_IGN);

  // Waits take signals with sigwait: block them before any thread starts.
  const bool waits = watch->parsed() || record->parsed() || play->parsed() || (set->parsed() && hold);
  if (waits) Waiter::Block();
  Waiter waiter;

  Session s;
  // A failed connection returns at once with its own status; the Stop() at the end is reached only
  // after a successful one.
  if (int rc = Connect(s, server, token, console); rc != kOk) return rc;

  int rc = kOk;
  if (ls->parsed()) {
    rc = RunLs(s, prefix, keysOnly, json);
  } else if (get->parsed()) {
    rc = RunGet(s, key, raw, json);
  } else if (set->parsed()) {
    rc = RunSet(s, pairs, kind);
    // A value that settled on another still holds the connection, because the server did answer
    // the write; a usage error or an unconfirmed write does not.
    if (hold && (rc == kOk || rc == kSettledElsewhere)) {
      const int held = HoldConnection(s, waiter);
      // Only a failure while holding replaces the status, so a set that settled elsewhere still
      // exits 4 after an interrupt, but 3 when the connection is lost.
      if (held != kOk) rc = held;
    }
  } else if (watch->parsed()) {
    // --json belongs to the program rather than to watch, so it has to be copied into the options
    // by hand.
    watchOptions.json = json;
    rc = RunWatch(s, watchOptions, waiter);
  } else if (record->parsed()) {
    rc = RunRecord(s, file, prefix, duration, waiter, format == "mcap");
  } else if (play->parsed()) {
    rc = RunPlay(s, *recorded, playOptions, waiter);
  }
  // Each subcommand comes through here, whatever its status, so the client is stopped before the
  // session goes out of scope.
  s.client->Stop();
  return rc;
}

}  // namespace

}  // namespace zelto::cli

int main(int argc, char** argv) { return zelto::cli::Run(argc, argv); }
