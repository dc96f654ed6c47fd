// The sample robot program in ostrel-sim, as a user loads it with --extension
// and reads it with the zelto client: it drives, and its entries are
// read-only to clients.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "RobotKeys.h"
#include "support/Subprocess.h"
#include "support/Wait.h"

namespace {

using testing_support::RunToExit;
using testing_support::Subprocess;
using testing_support::WaitUntil;

const std::string kSim = std::string(DRIVORA_BIN_DIR) + "/ostrel-sim";
const std::string kZelto = std::string(DRIVORA_BIN_DIR) + "/zelto";
const std::string kLib = DRIVORA_LIB_DIR;

class RobotHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs do not collide; the real one is then
    // learnt from the process. If none is found, the assertion skips the test body, but TearDown
    // still runs.
    sim = std::make_unique<Subprocess>(std::vector<std::string>{
        kSim, "--quiet", "--listen", "127.0.0.1:0", "--extension", kLib + "/libdrivora.so", "--extension",
        kLib + "/libdrivora_joystick.so", "--extension", kLib + "/libdrivora_robot.so"});
    port = testing_support::WaitForListeningPort(*sim);
    ASSERT_NE(port, 0) << sim->Stderr();
  }
  void TearDown() override {
    // The exit status is checked too, so each test also requires the host to shut down in order on
    // SIGTERM.
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(), 0) << sim->Stderr();
  }

  // Runs the client against the host; returns its exit status.
  int Zelto(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), {kZelto, "--server", std::to_string(port)});
    return RunToExit(args, out, err);
  }
  // Returns -999 when the client fails or prints no value, so a wait for a position above 0.1 just
  // keeps polling. The 8 skips the characters of "value": with its quotes and colon.
  double Get(const char* key) {
    std::string out;
    if (Zelto({"--json", "get", key}, &out) != 0) return -999.0;
    const auto at = out.find("\"value\":");
    return at == std::string::npos ? -999.0 : std::stod(out.substr(at + 8));
  }

  std::unique_ptr<Subprocess> sim;
  uint16_t port = 0;
};

TEST_F(RobotHostTest, DrivesFromTheStickAndNoClientCanWriteItsEntries) {
  // Enabling comes before the stick, because a stick pushed while disabled does not drive until it
  // is written again.
  EXPECT_EQ(Zelto({"set", "/sim/DS_CONTROL/mode/enabled?", "true"}), 0);
  EXPECT_EQ(Zelto({"set", "/sim/joystick/0/axes", "[0, -1]"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Get(robot::kNumberKeys[robot::kPoseX]) > 0.1; }));

  for (const char* key : robot::kNumberKeys) {
    SCOPED_TRACE(key);
    std::string err;
    // A refused write must show both as exit status 3 and as read_only in the error text.
    EXPECT_EQ(Zelto({"set", key, "0"}, nullptr, &err), 3);
    EXPECT_NE(err.find("read_only"), std::string::npos) << err;
  }
  std::string err;
  EXPECT_EQ(Zelto({"set", robot::kStateKey, "disabled"}, nullptr, &err), 3);
  EXPECT_NE(err.find("read_only"), std::string::npos) << err;
}

}  // namespace
