// CommandLine.cpp: zelto's options, its help, and the dispatch to the
// subcommand that lists, reads, writes, watches, records or replays the
// entries of a zelto server through a local mirror (zelto::Client).
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "Errors.h"
#include "ExitStatus.h"
#include "Text.h"
#include "drivora/version.h"
#include "zelto/protocol.h"

namespace zelto::cli {

namespace {

// Said once, at the end of `zelto --help`; each subcommand's help points here.
std::string Footer() {
  // Held as a std::string so that the string literals on either side can be joined to it with +.
  // The text is put together at run time, so the path and the default port shown in the help
  // follow the protocol constants.
  const std::string path = zelto::kWebSocketPath;
  return "SERVER: the page's URL as ostrel-sim prints it (http://HOST:PORT/), ws://HOST:PORT[" + path +
         "], HOST:PORT\n"
         "(port " +
         std::to_string(zelto::kDefaultPort) +
         " when left out) or PORT alone, on this machine (127.0.0.1); each means the server's WebSocket\n"
         "endpoint, " +
         path +
         ". A host of digits and dots is a whole IPv4 address (four numbers) or refused.\n"
         "Exit status: 0 success, 1 no such entry, 2 usage error (a bad value or recording), 3 cannot "
         "connect, refused\n"
         "by the server or connection lost, 4 set or play: a value settled on another (printed on stderr "
         "with the\n"
         "reason), 5 watch: --timeout passed first, 130 play: interrupted (how far it got is printed).\n"
         "VALUE: booleans true, false, 1, 0; doubles as numbers or NaN, Infinity, -Infinity (a negative "
         "number\n"
         "is a value, not an option); put -- before a string that begins with -. Quote keys ending in ?: "
         "the\n"
         "shell may take them for file patterns.";
}

constexpr char kSubcommandFooter[] = "SERVER, VALUE and the exit status: zelto --help; all of it: man zelto.";

// A --format of watch, checked before anything connects.
CLI::Validator WatchFormat() {
  // CLI11 takes an empty result as acceptance and anything else as the error to show. The empty
  // second argument keeps a description of the check out of the help.
  return CLI::Validator(
      [](std::string& format) {
        std::string why;
        // A refusal must fill why: an empty reason would count as acceptance.
        return CheckWatchFormat(format, &why) ? std::string() : why;
      },
      "");
}

// Parses into *inv; throws CLI11's errors.
void Parse(CLI::App& app, std::vector<std::string> words, Context context, Invocation* inv) {
  // Options that belong to the process are registered only for kProgram, so a shell line that uses
  // one fails as a usage error. Options are bound straight to fields of *inv, and a field whose
  // option is absent keeps the value it came with.
  const bool program = context == Context::kProgram;
  if (program) {
    app.set_version_flag("--version", std::string("zelto ") + DRIVORA_VERSION);
    // The help names the fallbacks, but nothing here applies them: without --server, inv->server
    // stays as it was passed in.
    app.add_option("--server", inv->server,
                   std::string("the server ($ZELTO_SERVER, else ") + zelto::kDefaultUrl + "); see SERVER")
        ->type_name("URL");
    app.add_option("--token-file", inv->tokenFile, "file holding the server's access token")
        ->type_name("PATH");
  }
  app.add_flag("--json", inv->json, "print one JSON object per line, errors on stderr included");
  if (program)
    app.add_flag(
        "--console", inv->console,
        "declare this client a console: when it goes (exits, is killed or stops answering) after it\n"
        "enabled the robot or started a match, the server disables it; a server that answers nothing\n"
        "for its console timeout counts as lost (exit 3); see set --hold");
  // No subcommand is valid and leaves inv->command untouched, which is how the caller recognizes
  // that case.
  app.require_subcommand(0, 1);
  // Lets an option of the program stand after the subcommand, so "ls --json" means the same as
  // "--json ls". Subcommands copy this setting when they are created, so it must come before the
  // first call of sub.
  app.fallthrough();

  // The app already has its long footer when this runs, and a new subcommand inherits it; setting
  // the short one here keeps the long text out of each subcommand's help.
  auto sub = [&](const char* name, const std::string& what) {
    CLI::App* s = app.add_subcommand(name, what);
    s->footer(kSubcommandFooter);
    return s;
  };
  CLI::App* ls = sub("ls", "list the entries under PREFIX (all by default)");
  ls->add_option("PREFIX", inv->prefix, "key prefix");
  ls->add_flag("--keys", inv->keysOnly, "print the keys alone");

  CLI::App* get = sub("get", "print one entry (exit 1 when there is none)");
  get->add_option("KEY", inv->key, "full key")->required();
  get->add_flag("--raw", inv->raw, "print the value alone (a string unquoted; with --json, as JSON)");

  CLI::App* set = sub("set",
                      "write entries in one message and wait until the server has handled them; exit 4 when "
                      "one settled on\nanother value");
  // Collects a flat list: "a 1 b 2" arrives as four strings. An odd count is not refused here;
  // RunSet checks the pairs.
  set->add_option("ENTRIES", inv->pairs, "KEY VALUE [KEY VALUE ...]: full keys, each with its new value")
      ->required()
      ->type_name("");
  // CLI11 hands what follows "--" to the parent command once every positional
  // has a value; this one never gets any, so all of it stays with ENTRIES.
  std::vector<std::string> unused;
  // The empty group hides MORE from the help. It is bound to a local, so parsing has to happen
  // before this function returns.
  set->add_option("MORE", unused)->group("");
  set->add_option("--kind", inv->kind,
                  "boolean, double, string, boolean[] or double[] (default: each entry's kind); needed for\n"
                  "new entries. An array is written as JSON: '[0.5, -1]', '[true, false]'")
      ->check(CLI::IsMember({"boolean", "double", "string", "boolean[]", "double[]"}));
  set->add_flag(
      "--hold", inv->hold,
      "stay connected after the write until interrupted (exit 0) or the connection is lost (exit 3);\n"
      "with --console, the robot is disabled when this process goes (interrupted, killed or frozen),\n"
      "and a server silent for its console timeout after a ping counts as lost (\"server was silent\")");

  CLI::App* watch = sub("watch", "print each change under PREFIX until interrupted");
  WatchOptions& w = inv->watch;
  watch->add_option("PREFIX", w.prefix, "key prefix");
  watch->add_flag("--initial", w.initial, "print the current values first");
  // Kept in a variable because --format names it in excludes below. Giving both is a usage error;
  // a format places the time itself with %T or %s.
  CLI::Option* timestamps =
      watch->add_flag("--timestamps", w.timestamps,
                      "begin each line with the time it arrived, in UTC (with --json: a \"time\" member)");
  watch
      ->add_option("--format", w.format,
                   "print each change as FMT: %k key, %t kind, %v value, %T arrival time in UTC\n"
                   "(2025-05-01T10:00:00.000Z), %s seconds since 1970 (1746093600.000), %% a %")
      ->type_name("FMT")
      ->check(WatchFormat())
      ->excludes(timestamps);
  watch->add_flag("--changes-only", w.changesOnly, "skip writes that leave a value as it was");
  // Zero is refused on the command line, so a count of 0 in WatchOptions can only mean that no
  // limit was given. The same holds for --timeout.
  watch->add_option("--count", w.count, "exit 0 after N changes (current values do not count)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  watch->add_option("--timeout", w.timeout, "exit 5 when S seconds pass first")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  CLI::App* record = sub("record",
                         "write the entries under PREFIX, then every change with its time, to FILE (- for "
                         "stdout) as JSON\nlines, until interrupted");
  record->add_option("FILE", inv->file, "the recording")->required();
  record->add_option("PREFIX", inv->prefix, "key prefix");
  record->add_option("--format", inv->recordFormat, "jsonl (JSON lines, the default) or mcap")
      ->check(CLI::IsMember({"jsonl", "mcap"}));
  record->add_option("--duration", inv->duration, "stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);

  CLI::App* play = sub("play",
                       "write a recording's entries, then its changes with their original spacing; entries "
                       "the server\nwill not let a client write (read-only) are skipped and named. The whole "
                       "file is checked first.");
  PlayOptions& p = inv->play;
  play->add_option("FILE", p.path, "a recording made by zelto record (- for stdin)")->required();
  play->add_option("PREFIX", p.prefix, "play only the entries under this key prefix");
  // Zero is allowed here, unlike for the durations above, and equals the default: play from the
  // beginning.
  play->add_option("--from", p.from,
                   "start S seconds in: first the table as it stood then (each entry's last value\n"
                   "up to S), then the changes after S with their spacing")
      ->type_name("S")
      ->check(CLI::NonNegativeNumber);
  play->add_option("--speed", p.speed, "play X times as fast")->type_name("X")->check(CLI::PositiveNumber);
  play->add_flag("--loop", p.loop, "start again at the end (at --from), until interrupted");
  play->add_flag("--summary", p.summary,
                 "say what would be played, without a server: when the recording started, how long it\n"
                 "lasts, how many entries and changes, and each key's kind and number of changes");

  // Registered for the program alone, so a shell cannot be started from within a shell.
  if (program) sub("shell", "read subcommands from the terminal, one a line, on one connection");

  // CLI11 takes an argument of '-' and a letter or a dot for an option
  // (-Infinity, -.5) and reads one written "[...]" as a list of its
  // comma-separated parts. Such values of set reach it as stand-ins it leaves
  // alone, a NUL (which no argument can hold) and their index, and come back
  // as written after parsing. CLI11 takes the arguments last first.
  std::vector<std::string> asWritten;
  std::string command;  // the first word that is neither an option nor its value
  for (size_t i = 0; i < words.size(); ++i) {
    std::string& arg = words[i];
    const std::string_view before = i > 0 ? std::string_view(words[i - 1]) : "";
    // The word after one of these options is its value. Without this test, "--server 5810 set k 1"
    // would take 5810 for the subcommand and leave the values of set unprotected.
    const bool optionValue = before == "--kind" || before == "--server" || before == "--token-file";
    if (command == "set" && !optionValue &&
        ((arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') ||
         (!arg.empty() && arg.front() == '-' && LooksLikeNumber(arg)))) {
      asWritten.push_back(std::move(arg));
      // The NUL is built with a count because the literal "\0" would convert to an empty string.
      // For "set k -0.5", asWritten[0] becomes "-0.5" and the word becomes a NUL followed by "0".
      arg = std::string(1, '\0') + std::to_string(asWritten.size() - 1);
    } else if (command.empty() && !optionValue && !arg.empty() && arg.front() != '-') {
      command = arg;
    }
  }
  std::reverse(words.begin(), words.end());
  app.parse(std::move(words));
  // Drops the NUL and reads the rest as an index: NUL and "0" give back asWritten[0]. The test for
  // empty comes first because an empty string is a legal value.
  for (std::string& value : inv->pairs)
    if (!value.empty() && value.front() == '\0') value = asWritten.at(std::stoul(value.substr(1)));
  for (CLI::App* s : app.get_subcommands()) inv->command = s->get_name();
}

}  // namespace

std::optional<int> ParseCommandLine(std::vector<std::string> args, Context context, Invocation* inv) {
  CLI::App app{
      "zelto: lists, reads, writes, watches, records and replays the entries of a zelto server.\n"
      "With no subcommand on a terminal, a shell reads them one a line (zelto shell: the same).",
      "zelto"};
  app.footer(Footer());
  // --json governs a usage error too, wherever it stood.
  const auto end = std::find(args.begin(), args.end(), "--");
  // Looked up before args is moved away, since a parse that throws may not have stored the flag
  // yet. The search stops at "--": in "set k -- --json" the last word is a value.
  const bool json = inv->json || std::find(args.begin(), end, "--json") != end;
  // CLI11 has its own range of nonzero exit codes; they are all reduced to kUsage, so that they
  // cannot be mistaken for a status listed in the help.
  try {
    Parse(app, std::move(args), context, inv);
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; every other parse error is a usage error.
    if (e.get_exit_code() == 0 || !json) return app.exit(e) == 0 ? kOk : kUsage;
    SetJsonErrors(true);
    ReportError(error::kUsage, e.what());
    return kUsage;
  }
  return std::nullopt;
}

bool RunsOffline(const Invocation& inv) { return inv.command == "play" && inv.play.summary; }

// Must agree with the branches of RunCommand that pass on the waiter; a new subcommand that waits
// belongs in both.
bool Waits(const Invocation& inv) {
  return inv.command == "watch" || inv.command == "record" || (inv.command == "play" && !inv.play.summary) ||
         (inv.command == "set" && inv.hold);
}

// Call it between ParseCommandLine and RunCommand, for play --summary too, since both forms of
// play read inv->recording. LoadRecording has already said why it refused, so nothing is reported
// here.
int Prepare(Invocation* inv) {
  if (inv->command != "play") return kOk;
  auto recorded = LoadRecording(inv->play);
  if (!recorded) return kUsage;
  inv->recording = std::move(*recorded);
  return kOk;
}

int RunCommand(Session& s, const Invocation& inv, Waiter& waiter) {
  const std::string& c = inv.command;
  if (c == "ls") return RunLs(s, inv.prefix, inv.keysOnly, inv.json);
  if (c == "get") return RunGet(s, inv.key, inv.raw, inv.json);
  if (c == "set") {
    int rc = RunSet(s, inv.pairs, inv.kind);
    // A value that settled on another still leaves a live connection worth holding; after any
    // other failure the command ends at once.
    if (inv.hold && (rc == kOk || rc == kSettledElsewhere)) {
      const int held = HoldConnection(s, waiter);
      // A failed hold replaces the status of the write, while a clean end keeps it: a write that
      // gave 4 and was then interrupted returns 4, but returns 3 if the connection was lost.
      if (held != kOk) rc = held;
    }
    return rc;
  }
  if (c == "watch") {
    // Copied because inv is const and --json is stored in the Invocation rather than in its watch
    // options.
    WatchOptions o = inv.watch;
    o.json = inv.json;
    return RunWatch(s, o, waiter);
  }
  if (c == "record")
    return RunRecord(s, inv.file, inv.prefix, inv.duration, waiter, inv.recordFormat == "mcap");
  // Has to stand before the plain play branch, which would match as well and use a session that is
  // not connected.
  if (c == "play" && inv.play.summary) return RunSummary(inv.recording, inv.play.path, inv.json);
  if (c == "play") return RunPlay(s, inv.recording.writes, inv.play, waiter);
  // Also reached by "shell" and by an empty command, which have no branch here: the caller must
  // handle both before calling.
  ReportError(error::kUsage, "no subcommand " + Printable(c));
  return kUsage;
}

}  // namespace zelto::cli
