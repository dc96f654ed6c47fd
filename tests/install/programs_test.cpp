// The command lines of ostrel-sim and zelto side by side: one version, usage
// errors exit 2, and the URLs the host prints are what the client takes.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "drivora/version.h"
#include "support/Subprocess.h"

namespace {

using testing_support::RunToExit;
using testing_support::Subprocess;

const std::string kSim = std::string(DRIVORA_BIN_DIR) + "/ostrel-sim";
const std::string kZelto = std::string(DRIVORA_BIN_DIR) + "/zelto";
const std::string kPlugin = std::string(DRIVORA_LIB_DIR) + "/libdrivora.so";

TEST(Programs, BothTellTheProjectsVersion) {
  for (const std::string& program : {kSim, kZelto}) {
    std::string out;
    EXPECT_EQ(RunToExit({program, "--version"}, &out), 0) << program;
    // Keeps what follows the last slash, so a path ending in "/zelto" must print "zelto", a space,
    // the version and a newline, with nothing else on stdout.
    const std::string name = program.substr(program.rfind('/') + 1);
    // The literals are joined at compile time, so DRIVORA_VERSION has to be a string literal
    // macro.
    EXPECT_EQ(out, name + " " DRIVORA_VERSION "\n");
  }
}

TEST(Programs, EveryParseErrorIsAUsageError) {
  // Covers unknown options, stray or surplus arguments, missing values and refused ones. "5" and
  // "soon" differ: the first is a number the option does not accept, the second no number at all.
  // Each case needs at least one argument, because the messages below print argv[1].
  const std::vector<std::vector<std::string>> cases = {
      {kSim, "--no-such-option"},
      {kSim, "stray-positional"},
      {kSim, "--listen"},
      {kSim, "--console-timeout-ms", "5"},
      {kSim, "--console-timeout-ms", "soon"},
      {kSim, "--match-teleop", "-3"},
      {kSim, "--listen", "nowhere"},
      {kZelto, "--no-such-option", "ls"},
      {kZelto, "ls", "a", "b"},
      {kZelto, "watch", "--count"},
  };
  for (const auto& argv : cases) {
    std::string err;
    EXPECT_EQ(RunToExit(argv, nullptr, &err), 2) << argv[1] << ": " << err;
    EXPECT_FALSE(err.empty()) << argv[1];
  }
}

TEST(Programs, TheClientTakesEitherUrlTheHostPrints) {
  Subprocess sim({kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0", "--quiet"});
  auto page = sim.WaitForLine("ostrel-sim: listening on ");
  auto socket = sim.WaitForLine("ostrel-sim: WebSocket endpoint ");
  ASSERT_TRUE(page && socket) << sim.Stderr();
  std::smatch m;
  // The whole line has to match. Group 1 is the URL with its final slash, group 2 the port. The
  // results point into *page, so page must stay unchanged until both are copied out.
  ASSERT_TRUE(
      std::regex_match(*page, m, std::regex(R"(ostrel-sim: listening on (http://127\.0\.0\.1:(\d+)/))")))
      << *page;
  const std::string pageUrl = m[1], port = m[2];
  // The port was chosen by the system, so it is taken from the first line; both lines must name
  // the same one.
  EXPECT_EQ(*socket, "ostrel-sim: WebSocket endpoint ws://127.0.0.1:" + port + "/zelto");
  const std::string socketUrl = socket->substr(socket->find("ws://"));
  // The page's http address and the ws endpoint must both lead the client to the same table, so
  // the same entry is read through each.
  for (const std::string& url : {pageUrl, socketUrl}) {
    std::string out, err;
    EXPECT_EQ(RunToExit({kZelto, "--server", url, "get", "--raw", "/sim/DS_CONTROL/timing_hz"}, &out, &err),
              0)
        << url << ": " << err;
    EXPECT_EQ(out, "50.0\n") << url;
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
