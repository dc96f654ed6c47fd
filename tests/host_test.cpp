// Tests of ostrel-sim: loading plug-ins, its error paths, a clean stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/Subprocess.h"

namespace {

using testing_support::RunToExit;
using testing_support::Subprocess;

const std::string kSim = std::string(DRIVORA_BIN_DIR) + "/ostrel-sim";
const std::string kPlugin = std::string(DRIVORA_LIB_DIR) + "/libdrivora.so";

TEST(HostTest, LoadsThePluginPrintsItsTwoLinesAndStopsCleanlyOnSignals) {
  // Each signal gets a fresh process. Port 0 lets the system choose a free port, so runs side by
  // side don't collide.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Subprocess sim({kSim, "--extension", kPlugin, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.WaitForLine("DriverStationZelto Initialized!")) << sim.Stderr();
    const std::string& out = sim.Stdout();
    const auto first = out.find("DriverStationZelto Initializing.\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, out.find("DriverStationZelto Initialized!\n"));
    ASSERT_TRUE(sim.WaitForLine("listening on http://127.0.0.1:")) << sim.Stderr();
    // Sent only after the listening line, so what is tested is the stop of a host that is fully
    // up.
    sim.Signal(sig);
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
    EXPECT_NE(sim.Stdout().find("ostrel-sim: stopping"), std::string::npos);
  }
}

TEST(HostTest, ExtensionsFromTheEnvironmentAreLoaded) {
  // The colons at both ends produce empty entries around the plug-in's path. They must be skipped,
  // not loaded as extensions with an empty name.
  Subprocess sim({kSim, "--listen", "127.0.0.1:0"}, {"OSTREL_EXTENSIONS=:" + kPlugin + ":"});
  ASSERT_TRUE(sim.WaitForLine("DriverStationZelto Initialized!")) << sim.Stderr();
  sim.Signal(SIGINT);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(HostTest, ExtensionThatCannotStartIsReportedWithExitStatus2) {
  const std::string notALibrary = ::testing::TempDir() + "/not-a-library.so";
  std::ofstream(notALibrary) << "plain text\n";
  struct Case {
    std::string path;
    std::string reason;
  };
  // Each case fails one step later than the one before: no such file, a file that is no library, a
  // library without the entry point, and an entry point that returns an error.
  const Case cases[] = {
      {"/nonexistent/libnothing.so", "No such file"},
      {notALibrary, "cannot load extension " + notALibrary},
      {std::string(DRIVORA_LIB_DIR) + "/libostrelHal.so", "has no entry point HALSIM_InitExtension"},
      {std::string(DRIVORA_LIB_DIR) + "/libfailing_extension.so", "returned 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    // The status is the host's own 2 in every case; the 3 returned by the last extension appears
    // only in the message. Path and reason are checked apart, so the wording between them may
    // change.
    EXPECT_EQ(RunToExit({kSim, "--extension", c.path, "--listen", "127.0.0.1:0"}, nullptr, &err), 2);
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

TEST(HostTest, BadArgumentsAndHelp) {
  std::string out, err;
  EXPECT_EQ(RunToExit({kSim, "--help"}, &out), 0);
  EXPECT_NE(out.find("--extension"), std::string::npos);
  EXPECT_NE(out.find("OSTREL_EXTENSIONS"), std::string::npos);
  // Asks only for a non-zero status, whereas the bad values below must give exactly 2 and name the
  // option at fault.
  EXPECT_NE(RunToExit({kSim, "--no-such-flag"}, nullptr, &err), 0);
  EXPECT_EQ(RunToExit({kSim, "--listen", "nonsense"}, nullptr, &err), 2);
  EXPECT_NE(err.find("--listen"), std::string::npos);
  // Zero is a well-formed number but too few threads, so this covers the range check rather than
  // the parsing.
  EXPECT_EQ(RunToExit({kSim, "--network-threads", "0"}, nullptr, &err), 2);
  EXPECT_NE(err.find("--network-threads"), std::string::npos) << err;
}

}  // namespace
