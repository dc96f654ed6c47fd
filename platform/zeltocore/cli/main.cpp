// main.cpp: zelto, the command-line client: one subcommand from its
// arguments, or the shell on a terminal when none is given.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Session.h"
#include "Shell.h"
#include "zelto/protocol.h"
#include "zelto/token.h"

namespace zelto::cli {

namespace {

int Run(int argc, char** argv) {
  Invocation inv;
  const char* env = std::getenv("ZELTO_SERVER");
  inv.server = env != nullptr && *env != '\0' ? env : zelto::kDefaultUrl;
  if (auto rc = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), Context::kProgram, &inv))
    return *rc;
  SetJsonErrors(inv.json);
  const bool shell = inv.command == "shell" || inv.command.empty();
  if (shell && !isatty(STDIN_FILENO)) {
    // A script gets the usage error it always got (CLI11's words).
    const std::string why =
        inv.command.empty() ? "A subcommand is required" : "the shell reads a terminal, not a pipe";
    if (inv.json)
      ReportError(error::kUsage, why);
    else
      std::fprintf(stderr, "%s\nRun with --help for more information.\n", why.c_str());
    return kUsage;
  }
  std::string token, tokenError;
  if (!inv.tokenFile.empty() && !zelto::ReadTokenFile(inv.tokenFile, &token, &tokenError)) {
    ReportError(error::kUsage, tokenError, {{"file", inv.tokenFile}});
    return kUsage;
  }
  if (int rc = Prepare(&inv); rc != kOk) return rc;
  if (RunsOffline(inv)) {
    Session none;
    Waiter waiter;
    return RunCommand(none, inv, waiter);
  }
  // A file past its size limit is then an error of write(), said as such.
  if (inv.command == "record" || shell) ::signal(SIGXFSZ, SIG_IGN);

  // Waits take signals with sigwait: block them before any thread starts.
  if (Waits(inv) || shell) Waiter::Block();
  Waiter waiter;
  Session s;
  if (shell) return RunShell(s, inv, token, waiter);
  if (int rc = Connect(s, inv.server, token, inv.console); rc != kOk) return rc;
  const int rc = RunCommand(s, inv, waiter);
  s.client->Stop();
  return rc;
}

}  // namespace

}  // namespace zelto::cli

int main(int argc, char** argv) { return zelto::cli::Run(argc, argv); }
