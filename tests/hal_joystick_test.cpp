// Tests of the stand-in HAL's joysticks: what it stores of what it is given,
// and the callbacks that report each call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ostrelHal/Joystick.h"
#include "support/JoystickRecorder.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The struct starts uninitialised, so every test relies on the HAL filling all of it, even for a
// number that is no joystick, such as the -1 read in the first test.
HALSIM_JoystickState Read(int32_t joystick) {
  HALSIM_JoystickState s;
  HALSIM_GetJoystickState(joystick, &s);
  return s;
}

// Walks the whole arrays rather than stopping at the counts, so a value left behind past a count
// fails too. A hat at rest is -1 because 0 is a valid direction. Counts and name are left out on
// purpose: a neutral joystick may still be connected.
void ExpectNeutral(const HALSIM_JoystickState& s) {
  for (double a : s.axes) EXPECT_EQ(a, 0.0);
  EXPECT_EQ(s.buttons, 0u);
  for (int32_t p : s.povs) EXPECT_EQ(p, -1);
}

// The HAL's joystick state is shared by the whole process, so it is reset on both sides of each
// test; otherwise axes or names set by one test would show up in the next.
class HalJoystickTest : public ::testing::Test {
 protected:
  void SetUp() override { HALSIM_ResetJoystickData(); }
  void TearDown() override { HALSIM_ResetJoystickData(); }
};

TEST_F(HalJoystickTest, StartsWithNothingConnectedAndNeutral) {
  // Runs one below the first joystick and one past the last, since reads with those numbers must
  // give an empty, neutral state as well.
  for (int32_t j = -1; j <= HALSIM_JOYSTICK_COUNT; ++j) {
    SCOPED_TRACE(j);
    const auto s = Read(j);
    EXPECT_EQ(s.axisCount, 0);
    EXPECT_EQ(s.buttonCount, 0);
    EXPECT_EQ(s.povCount, 0);
    EXPECT_STREQ(s.name, "");
    ExpectNeutral(s);
  }
}

TEST_F(HalJoystickTest, AxesAreLimited) {
  struct Case {
    double given, stored;
  };
  // Finite values and infinities are limited to -1 to 1, while NaN has no nearest limit and
  // becomes 0. All nine go in with a single call, which stays below the limit of 12 axes.
  const Case cases[] = {{0.25, 0.25}, {-1, -1},          {1, 1},      {1.5, 1}, {-7, -1}, {kInf, 1},
                        {-kInf, -1},  {std::nan(""), 0}, {-0.0, -0.0}};
  std::vector<double> axes;
  for (const auto& c : cases) axes.push_back(c.given);
  HALSIM_SetJoystickAxes(2, static_cast<int32_t>(axes.size()), axes.data());
  const auto s = Read(2);
  ASSERT_EQ(s.axisCount, static_cast<int32_t>(axes.size()));
  for (size_t i = 0; i < axes.size(); ++i) {
    SCOPED_TRACE(cases[i].given);
    EXPECT_EQ(s.axes[i], cases[i].stored);
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign is compared on its own: -0.0 must keep
    // it, and the 0 stored for NaN must be positive.
    EXPECT_EQ(std::signbit(s.axes[i]), std::signbit(cases[i].stored));
    EXPECT_EQ(HALSIM_GetJoystickAxis(2, static_cast<int32_t>(i)), cases[i].stored);
  }
  for (size_t i = axes.size(); i < HALSIM_JOYSTICK_MAX_AXES; ++i) EXPECT_EQ(s.axes[i], 0.0);
}

TEST_F(HalJoystickTest, PovsAreLimited) {
  struct Case {
    int32_t given, stored;
  };
  // Negative angles all become -1, and the rest wrap at 360: 725 - 2 * 360 = 5, and INT32_MAX
  // leaves 127.
  const Case cases[] = {{0, 0},   {359, 359}, {-1, -1},        {-90, -1},
                        {360, 0}, {725, 5},   {INT32_MIN, -1}, {INT32_MAX, INT32_MAX % 360}};
  std::vector<int32_t> povs;
  for (const auto& c : cases) povs.push_back(c.given);
  HALSIM_SetJoystickPOVs(0, static_cast<int32_t>(povs.size()), povs.data());
  for (size_t i = 0; i < povs.size(); ++i) {
    SCOPED_TRACE(cases[i].given);
    EXPECT_EQ(HALSIM_GetJoystickPOV(0, static_cast<int32_t>(i)), cases[i].stored);
  }
  // Eight hats were set, so number 11 lies past the count and must read -1, not 0, which would
  // mean a pressed hat.
  EXPECT_EQ(HALSIM_GetJoystickPOV(0, 11), -1);
}

TEST_F(HalJoystickTest, CountsAreLimitedAndWhatLiesPastThemReadsNeutral) {
  // The arrays hold 20 elements although the last case announces 40. This only works because the
  // HAL cuts the count to 12 before it reads, so the arrays must never be shorter than that limit.
  std::vector<double> axes(20, 0.5);
  std::vector<int32_t> povs(20, 90);
  struct Case {
    int32_t given, axes, buttons, povs;
  };
  // 20 falls between the two limits: axes and hats stop at 12, while buttons go on to 32.
  const Case cases[] = {{-3, 0, 0, 0},    {0, 0, 0, 0},     {5, 5, 5, 5},
                        {12, 12, 12, 12}, {20, 12, 20, 12}, {40, 12, 32, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    HALSIM_SetJoystickAxes(1, c.given, axes.data());
    HALSIM_SetJoystickButtons(1, c.given, 0xFFFFFFFFu);
    HALSIM_SetJoystickPOVs(1, c.given, povs.data());
    const auto s = Read(1);
    EXPECT_EQ(s.axisCount, c.axes);
    EXPECT_EQ(s.buttonCount, c.buttons);
    EXPECT_EQ(s.povCount, c.povs);
    // With a count of 5, axes 0 to 4 read 0.5 and 5 to 11 read 0.0. The buttons follow the same
    // rule although all 32 bits are passed in: only bits 0 to 4 may read as pressed.
    for (int32_t i = 0; i < HALSIM_JOYSTICK_MAX_AXES; ++i) EXPECT_EQ(s.axes[i], i < c.axes ? 0.5 : 0.0);
    for (int32_t i = 0; i < HALSIM_JOYSTICK_MAX_POVS; ++i) EXPECT_EQ(s.povs[i], i < c.povs ? 90 : -1);
    for (int32_t i = 0; i < HALSIM_JOYSTICK_MAX_BUTTONS; ++i)
      EXPECT_EQ(HALSIM_GetJoystickButton(1, i), i < c.buttons ? 1 : 0) << i;
  }
  // No data at all counts as none.
  HALSIM_SetJoystickAxes(1, 4, nullptr);
  HALSIM_SetJoystickPOVs(1, 4, nullptr);
  // Joystick 1 still held 12 axes and 12 hats from the last case, so a count of 0 shows that the
  // null call replaced them and was not just ignored.
  EXPECT_EQ(Read(1).axisCount, 0);
  EXPECT_EQ(Read(1).povCount, 0);
}

TEST_F(HalJoystickTest, NameIsCutWithoutSplittingACharacter) {
  struct Case {
    std::string given, stored;
  };
  // A name keeps at most 63 bytes. 62 plus a two-byte character makes 64, so the whole character
  // goes and 62 remain; 61 plus the same character makes exactly 63, so only the "z" after it is
  // lost.
  const std::string e62(62, 'e');
  const Case cases[] = {{"Pad", "Pad"},
                        {"", ""},
                        {std::string(63, 'x'), std::string(63, 'x')},
                        {std::string(100, 'x'), std::string(63, 'x')},
                        // "é" is two bytes: the 63rd and 64th would split it.
                        {e62 + "\xC3\xA9", e62},
                        {std::string(61, 'e') + "\xC3\xA9z", std::string(61, 'e') + "\xC3\xA9"}};
  for (const auto& c : cases) {
    HALSIM_SetJoystickName(3, c.given.c_str());
    EXPECT_EQ(std::string(Read(3).name), c.stored) << c.given;
  }
  // The name from the last case is still stored here, so reading an empty one proves that null
  // clears it.
  HALSIM_SetJoystickName(3, nullptr);
  EXPECT_STREQ(Read(3).name, "");
}

TEST_F(HalJoystickTest, CallbacksSeeEveryCallInOrderWithTheStateItLeft) {
  // Has to exist before the first setter, because the expected list below begins with the name
  // call.
  testing_support::JoystickRecorder rec;
  const double axes[] = {0.5, -2};
  const int32_t povs[] = {90};
  HALSIM_SetJoystickName(4, "Pad");
  HALSIM_SetJoystickAxes(4, 2, axes);
  HALSIM_SetJoystickButtons(4, 3, 0b1101);
  HALSIM_SetJoystickPOVs(4, 1, povs);
  HALSIM_SetJoystickButtons(4, 3, 0b101);  // same value: still reported
  HALSIM_SetJoystickButtons(4, 3, 0b101);
  HALSIM_SetJoystickNeutral(4);
  // Not a joystick: neither stored nor reported.
  HALSIM_SetJoystickAxes(HALSIM_JOYSTICK_COUNT, 2, axes);
  HALSIM_SetJoystickNeutral(-1);

  const auto calls = rec.Calls();
  const std::vector<HALSIM_JoystickCall> kinds = {
      HALSIM_JOYSTICK_NAME,    HALSIM_JOYSTICK_AXES,    HALSIM_JOYSTICK_BUTTONS, HALSIM_JOYSTICK_POVS,
      HALSIM_JOYSTICK_BUTTONS, HALSIM_JOYSTICK_BUTTONS, HALSIM_JOYSTICK_NEUTRAL};
  // Nine calls were made, but the two with a bad joystick number must leave no event, so seven
  // remain. A mismatch ends the test here, before calls[6] could be read out of range.
  ASSERT_EQ(calls.size(), kinds.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].event.call, kinds[i]) << i;
    EXPECT_EQ(calls[i].event.joystick, 4);
    if (i > 0) {
      // Equal times are allowed, as two calls may fall on the same clock reading.
      EXPECT_LE(calls[i - 1].event.monotonicNs, calls[i].event.monotonicNs);
    }
  }
  // The event carries what was stored, not what was passed: -2 has already become -1.
  EXPECT_EQ(calls[1].event.state.axes[1], -1.0);
  EXPECT_EQ(calls[1].event.state.buttons, 0u);      // the buttons came later
  EXPECT_EQ(calls[2].event.state.buttons, 0b101u);  // bit 3 is past the count
  EXPECT_EQ(calls[3].event.state.povs[0], 90);
  EXPECT_EQ(calls[3].event.state.buttons, 0b101u);
  // Neutral keeps what is connected, and releases everything at once.
  const auto& neutral = calls[6].event.state;
  ExpectNeutral(neutral);
  EXPECT_EQ(neutral.axisCount, 2);
  EXPECT_EQ(neutral.buttonCount, 3);
  EXPECT_EQ(neutral.povCount, 1);
  EXPECT_STREQ(neutral.name, "Pad");
  // The last event must match what the HAL holds afterwards, so a listener can rely on events
  // alone.
  const auto now = Read(4);
  EXPECT_EQ(now.buttons, neutral.buttons);
  EXPECT_EQ(std::vector<double>(now.axes, now.axes + 12),
            std::vector<double>(neutral.axes, neutral.axes + 12));
}

// Writers fill every axis of a joystick with one value at a time; readers
// and callbacks never see a joystick holding two of them, and cancelling
// while calls are made waits for them.
TEST_F(HalJoystickTest, ReadsAndEventsAreNeverTorn) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  auto allEqual = [](const HALSIM_JoystickState& s) {
    for (int i = 1; i < HALSIM_JOYSTICK_MAX_AXES; ++i)
      if (s.axes[i] != s.axes[0]) return false;
    return true;
  };
  std::vector<std::thread> threads;
  // One writer for each of joysticks 0 and 1. Successive writes alternate between 0.5 and -0.5, so
  // a state mixing two of them has unequal axes. The neutral call adds a third uniform value, 0.0,
  // which passes the same check.
  for (int32_t j = 0; j < 2; ++j)
    threads.emplace_back([&, j] {
      double axes[HALSIM_JOYSTICK_MAX_AXES];
      for (int n = 0; !stop; ++n) {
        for (double& a : axes) a = (n % 2) ? 0.5 : -0.5;
        HALSIM_SetJoystickAxes(j, HALSIM_JOYSTICK_MAX_AXES, axes);
        if (n % 7 == 0) HALSIM_SetJoystickNeutral(j);
      }
    });
  threads.emplace_back([&] {
    while (!stop)
      for (int32_t j = 0; j < 2; ++j)
        if (!allEqual(Read(j))) ++torn;
  });
  // Failures are counted in the shared total and asserted after the threads have ended. The
  // counters are atomic because both writers may be inside the callback at once.
  struct Checker {
    std::atomic<int>* torn;
    std::atomic<int> seen{0};
    static void OnCall(void* p, const HALSIM_JoystickEvent* e) {
      auto* self = static_cast<Checker*>(p);
      ++self->seen;
      for (int i = 1; i < HALSIM_JOYSTICK_MAX_AXES; ++i)
        if (e->state.axes[i] != e->state.axes[0]) ++*self->torn;
    }
  };
  for (int round = 0; round < 100; ++round) {
    // Lives on the stack for one round only, so the HAL must not use its address once the cancel
    // below has returned. A hundred rounds repeat this against running writers.
    Checker checker{&torn};
    const int32_t uid = HALSIM_RegisterJoystickCallback(&Checker::OnCall, &checker);
    // Bounds the wait, so that missing callbacks fail the check below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (checker.seen < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Must stay an EXPECT: an ASSERT would return with the threads still joinable, and destroying
    // them then ends the process.
    EXPECT_GE(checker.seen.load(), 10);
    HALSIM_CancelJoystickCallback(uid);  // checker goes out of scope next
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // A null callback is refused with 0 in place of an id.
  EXPECT_EQ(HALSIM_RegisterJoystickCallback(nullptr, nullptr), 0);
}

}  // namespace
