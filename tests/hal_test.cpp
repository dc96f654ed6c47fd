// Tests of the stand-in HAL: stored state and the callbacks that report calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrelHal/DriverStation.h"
#include "ostrelHal/Joystick.h"
#include "support/HalRecorder.h"

namespace {

TEST(HalTest, SettersStoreAndCallbacksSeeEveryCallInOrder) {
  // The HAL's state is shared by the whole process, so it is reset first: the exact newDataCount
  // of 1 and the untouched test flag of 0 below depend on it.
  HALSIM_ResetDriverStationData();
  testing_support::HalRecorder rec;
  // Any non-zero flag is stored and reported as 1: the 7 comes back as 1 both in s.enabled and in
  // calls[0].intValue.
  HALSIM_SetDriverStationEnabled(7);
  HALSIM_SetDriverStationAutonomous(1);
  HALSIM_SetDriverStationAllianceStationId(4);
  HALSIM_SetDriverStationMatchTime(16.5);
  HALSIM_SetDriverStationEnabled(1);  // same value: still reported
  HALSIM_NotifyDriverStationNewData();

  HALSIM_DriverStationState s;
  HALSIM_GetDriverStationState(&s);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.autonomous, 1);
  EXPECT_EQ(s.test, 0);
  EXPECT_EQ(s.allianceStationId, 4);
  EXPECT_EQ(s.matchTimeMs, 16.5);
  EXPECT_EQ(s.newDataCount, 1u);

  auto calls = rec.Calls();
  // Five setter calls, the repeated enable among them, plus one notify make six events, so index 4
  // is the repeat and index 5 the new-data call.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].call, HALSIM_DS_ENABLED);
  EXPECT_EQ(calls[0].intValue, 1);
  EXPECT_EQ(calls[2].call, HALSIM_DS_ALLIANCE_STATION_ID);
  EXPECT_EQ(calls[2].intValue, 4);
  EXPECT_EQ(calls[3].doubleValue, 16.5);
  EXPECT_EQ(calls[5].call, HALSIM_DS_NEW_DATA);
  // Equal timestamps pass, since two calls may fall within one clock tick.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].monotonicNs, calls[i].monotonicNs);
}

struct CancelFromInside {
  int32_t uid = 0;
  std::atomic<int> calls{0};
  static void Callback(void* p, const HALSIM_DriverStationEvent*) {
    auto* self = static_cast<CancelFromInside*>(p);
    ++self->calls;
    HALSIM_CancelDriverStationCallback(self->uid);  // must not wait for itself
  }
};

TEST(HalTest, CancelFromInsideTheCallbackStopsLaterCalls) {
  CancelFromInside c;
  // The callback reads uid, so it must be assigned before the first notify.
  c.uid = HALSIM_RegisterDriverStationCallback(&CancelFromInside::Callback, &c);
  HALSIM_NotifyDriverStationNewData();
  HALSIM_NotifyDriverStationNewData();
  EXPECT_EQ(c.calls.load(), 1);
}

TEST(HalTest, ConcurrentCallersAndCancelAreSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      while (!stop) {
        HALSIM_SetDriverStationEnabled(1);
        HALSIM_NotifyDriverStationNewData();
      }
    });
  for (int i = 0; i < 200; ++i) {
    // Each pass destroys the recorder while four threads are still calling; a callback running
    // after its cancel would touch a dead object.
    testing_support::HalRecorder rec;  // registers, records, cancels
  }
  stop = true;
  for (auto& t : callers) t.join();
  // A null callback is refused with 0 instead of a uid.
  EXPECT_EQ(HALSIM_RegisterDriverStationCallback(nullptr, nullptr), 0);
}

// The whole-state getters' out-parameters may be null, as the library's may.
TEST(HalTest, NullOutParametersAreAllowed) {
  HALSIM_GetDriverStationState(nullptr);
  HALSIM_GetJoystickState(0, nullptr);
  // The count is one past the last joystick, so this pairs a bad index with a null pointer.
  HALSIM_GetJoystickState(HALSIM_JOYSTICK_COUNT, nullptr);
}

}  // namespace
