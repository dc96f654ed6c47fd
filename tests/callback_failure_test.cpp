// Tests of the table library's callbacks that throw: an entry listener or a
// change-feed subscriber that fails on every call is told on stderr once,
// with what it threw, and every other callback goes on being called.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/StderrCapture.h"
#include "zelto/peer.h"
#include "zelto/zelto.h"

namespace {

using testing_support::StderrCapture;

constexpr auto kWait = std::chrono::seconds(10);

// The numbers a callback was given, in order, and a wait for how many.
class Heard {
 public:
  void Add(double v) {
    {
      std::lock_guard lock(m_mutex);
      m_values.push_back(v);
    }
    m_changed.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return m_values.size() >= n; });
  }
  std::vector<double> Values() {
    std::lock_guard lock(m_mutex);
    return m_values;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<double> m_values;  // guarded by m_mutex
};

zelto::EntryListenerCallback Recording(Heard& heard) {
  return [&heard](const zelto::EntryNotification& n) { heard.Add(n.value->GetDouble()); };
}

TEST(CallbackFailures, EachFailingListenerIsReportedOnceAndTheOthersHearEveryWrite) {
  struct Case {
    const char* name;
    void (*fail)();
    const char* reason;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("listener broke"); }, "listener broke"},
      {"anything else", [] { throw 42; }, "an exception that is not a std::exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZELTO_Inst inst = zelto::CreateInstance();
    const std::vector<std::string> keys = {"/test/a", "/test/b"};
    // On each entry one listener that hears every write before the failing
    // one and one after it: the dispatcher runs them in order, so the last
    // has been called once the failing one has returned.
    Heard before[2], after[2];
    for (size_t k = 0; k < keys.size(); ++k) {
      const ZELTO_Entry entry = zelto::GetEntry(inst, keys[k]);
      zelto::AddEntryListener(entry, Recording(before[k]), ZELTO_NOTIFY_UPDATE);
      zelto::AddEntryListener(
          entry, [&c](const zelto::EntryNotification&) { c.fail(); }, ZELTO_NOTIFY_UPDATE);
      zelto::AddEntryListener(entry, Recording(after[k]), ZELTO_NOTIFY_UPDATE);
    }
    StderrCapture err;
    const zelto::PeerId peer = zelto::NewPeerId();
    for (int i = 1; i <= 5; ++i)
      for (const std::string& key : keys)
        zelto::ApplyRemoteWrites(inst, peer, {{key, zelto::Value::MakeDouble(i)}});
    for (size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE(keys[k]);
      ASSERT_TRUE(after[k].WaitFor(5));
      EXPECT_EQ(before[k].Values(), (std::vector<double>{1, 2, 3, 4, 5}));
      EXPECT_EQ(after[k].Values(), (std::vector<double>{1, 2, 3, 4, 5}));
      EXPECT_EQ(err.Count("zelto: the listener of " + keys[k] + " failed: " + c.reason), 1u) << err.Text();
    }
    EXPECT_EQ(err.Count("failed"), 2u) << err.Text();
    zelto::DestroyInstance(inst);
  }
}

TEST(CallbackFailures, AFailingSubscriberIsReportedOnceAndTheFeedGoesOnForTheOthers) {
  const ZELTO_Inst inst = zelto::CreateInstance();
  const ZELTO_Entry entry = zelto::GetEntry(inst, "/test/fed");
  Heard fed;
  const uint32_t failing = zelto::Subscribe(
      inst, [](const std::vector<zelto::Change>&) { throw std::runtime_error("subscriber broke"); });
  const uint32_t recording = zelto::Subscribe(inst, [&fed](const std::vector<zelto::Change>& batch) {
    for (const auto& change : batch) fed.Add(change.value->GetDouble());
  });
  StderrCapture err;
  // A round of the feed for each write, so the failing subscriber is called
  // for each.
  for (int i = 1; i <= 5; ++i) {
    zelto::SetEntryTypeValue(entry, zelto::Value::MakeDouble(i));
    ASSERT_TRUE(zelto::FlushAndWait(inst, kWait));
  }
  EXPECT_EQ(fed.Values(), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(
      err.Count("zelto: change-feed subscriber " + std::to_string(failing) + " failed: subscriber broke"), 1u)
      << err.Text();
  EXPECT_EQ(err.Count("failed"), 1u) << err.Text();
  zelto::Unsubscribe(inst, recording);
  zelto::Unsubscribe(inst, failing);
  zelto::DestroyInstance(inst);
}

}  // namespace
