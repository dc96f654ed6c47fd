// Tests of the table library's in-process core: listeners, masks, the change
// feed and instances.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "zelto/peer.h"
#include "zelto/protocol.h"
#include "zelto/testing.h"
#include "zelto/token.h"
#include "zelto/zelto.h"

namespace {

using namespace std::chrono_literals;

// A fresh instance per test, with helpers that turn the API into values.
class ZeltoCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { inst = zelto::CreateInstance(); }
  void TearDown() override { zelto::DestroyInstance(inst); }

  ZELTO_Entry Entry(const std::string& key) { return zelto::GetEntry(inst, key); }
  // Takes the remote path, so a listener hears it with UPDATE alone, whereas a SetEntryTypeValue
  // call needs LOCAL in the mask too.
  void Remote(const std::string& key, std::shared_ptr<zelto::Value> v, zelto::PeerId peer = 7) {
    zelto::ApplyRemoteWrites(inst, peer, {{key, std::move(v)}});
  }
  // Returns once every notification queued before the call has been handled:
  // the dispatcher handles them in order, one at a time.
  void Quiesce() {
    std::mutex m;
    std::condition_variable cv;
    bool seen = false;
    // The callback refers to this function's locals, so the listener has to be removed before they
    // go out of scope.
    auto marker = zelto::AddEntryListener(
        Entry("/test/marker"),
        [&](const zelto::EntryNotification&) {
          std::lock_guard lock(m);
          seen = true;
          cv.notify_all();
        },
        ZELTO_NOTIFY_UPDATE);
    Remote("/test/marker", zelto::Value::MakeBoolean(true));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen; }));
    // The removal waits for a callback in progress, and the callback takes m, so holding m here
    // could deadlock.
    lock.unlock();
    zelto::RemoveEntryListener(marker);
  }

  ZELTO_Inst inst = 0;
};

// Keeps each notification and the thread it came on at the same index of the two vectors. The
// callback captures `this`, so the object must outlive the calls; tests read the vectors directly
// once Quiesce has returned.
struct Recorded {
  std::mutex mutex;
  std::vector<zelto::EntryNotification> events;
  std::vector<std::thread::id> threads;
  zelto::EntryListenerCallback Callback() {
    return [this](const zelto::EntryNotification& n) {
      std::lock_guard lock(mutex);
      events.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// A handle depends on the full key alone, whether it is reached through nested tables or asked for
// directly. A key that is empty or lacks the leading slash yields handle 0.
TEST_F(ZeltoCoreTest, SameKeyYieldsSameHandleAndTablesBuildPaths) {
  ZeltoInstance instance(inst);
  auto mode = instance.GetTable("sim")->GetSubTable("DS_CONTROL")->GetSubTable("mode");
  EXPECT_EQ(mode->GetPath(), "/sim/DS_CONTROL/mode");
  ZeltoEntry a = mode->GetEntry("enabled?");
  EXPECT_NE(a.GetHandle(), 0u);
  EXPECT_EQ(a.GetHandle(), Entry("/sim/DS_CONTROL/mode/enabled?"));
  EXPECT_EQ(a.GetName(), "/sim/DS_CONTROL/mode/enabled?");
  EXPECT_EQ(mode->GetInstance().GetHandle(), inst);
  EXPECT_EQ(Entry("no-leading-slash"), 0u);
  EXPECT_EQ(Entry(""), 0u);
}

// Before its first write an entry has a valid handle but a null value and the type
// ZELTO_UNASSIGNED. Writes through handle 0 or of a null value are refused by returning false.
TEST_F(ZeltoCoreTest, NoSuchEntryIsKeptApartFromWrongKind) {
  ZELTO_Entry e = Entry("/a");
  EXPECT_EQ(zelto::GetEntryValue(e), nullptr);
  EXPECT_EQ(zelto::GetEntryType(e), ZELTO_UNASSIGNED);
  EXPECT_FALSE(zelto::SetEntryTypeValue(0, zelto::Value::MakeBoolean(true)));
  EXPECT_FALSE(zelto::SetEntryTypeValue(e, nullptr));

  ASSERT_TRUE(zelto::SetEntryTypeValue(e, zelto::Value::MakeString("x")));
  EXPECT_EQ(zelto::GetEntryType(e), ZELTO_STRING);
  // The accessors of another kind give neutral values, never garbage.
  EXPECT_EQ(zelto::GetEntryValue(e)->GetDouble(), 0.0);
  EXPECT_EQ(zelto::GetEntryValue(e)->GetBoolean(), 0);
  // A write of another kind changes the entry's kind.
  ASSERT_TRUE(zelto::SetEntryTypeValue(e, zelto::Value::MakeDouble(2.5)));
  EXPECT_EQ(zelto::GetEntryType(e), ZELTO_DOUBLE);
  EXPECT_EQ(zelto::GetEntryValue(e)->GetDouble(), 2.5);
}

TEST_F(ZeltoCoreTest, ValuePayloadFollowsItsKind) {
  auto b = std::make_shared<zelto::Value>(ZELTO_BOOLEAN, 0);
  // Non-zero values are stored as 1, so 5 reads back as 1.
  b->SetBoolean(5);
  b->SetDouble(3.0);  // not a double: ignored
  EXPECT_EQ(b->GetBoolean(), 1);
  EXPECT_EQ(b->GetDouble(), 0.0);
  // A NaN is not == to itself as a double, so this holds only because Value does not compare its
  // payload that way.
  EXPECT_EQ(*zelto::Value::MakeDouble(std::nan("")), *zelto::Value::MakeDouble(std::nan("")));
  EXPECT_FALSE(*zelto::Value::MakeDouble(1.0) == *zelto::Value::MakeBoolean(true));
}

TEST_F(ZeltoCoreTest, ArrayValuesFollowTheirKindAndCompareBitForBit) {
  using V = zelto::Value;
  // Elements are normalised like single booleans: 2 and -1 are both stored as 1.
  auto bools = V::MakeBooleanArray({0, 2, -1});
  EXPECT_EQ(bools->GetBooleanArray(), (std::vector<int>{0, 1, 1}));
  EXPECT_TRUE(bools->GetDoubleArray().empty());
  bools->SetDoubleArray({1.0});  // not a double array: ignored
  EXPECT_TRUE(bools->GetDoubleArray().empty());
  EXPECT_TRUE(V::MakeDouble(1)->GetBooleanArray().empty());
  struct Case {
    std::shared_ptr<V> a, b;
    bool equal;
  };
  // Equal bits decide, not ==: identical NaNs match, while 0.0 and -0.0 differ. Booleans are
  // compared after normalising, so {1, 0} equals {5, 0}. The kind counts even when there is no
  // content, so two empty arrays of different kinds are unequal, and an array of one is not the
  // single value.
  const Case cases[] = {
      {V::MakeDoubleArray({std::nan(""), 1}), V::MakeDoubleArray({std::nan(""), 1}), true},
      {V::MakeDoubleArray({0.0}), V::MakeDoubleArray({-0.0}), false},
      {V::MakeDoubleArray({}), V::MakeDoubleArray({}), true},
      {V::MakeDoubleArray({1}), V::MakeDoubleArray({1, 1}), false},
      {V::MakeDoubleArray({}), V::MakeBooleanArray({}), false},
      {V::MakeBooleanArray({1, 0}), V::MakeBooleanArray({5, 0}), true},
      {V::MakeBooleanArray({1}), V::MakeBoolean(true), false},
      {V::MakeDoubleArray({1}), V::MakeDouble(1), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(*cases[i].a == *cases[i].b, cases[i].equal) << i;
}

TEST_F(ZeltoCoreTest, ListsEntriesWithValuesUnderPrefixSorted) {
  // /b/2 is written before /b/1, so the order checked below comes from sorting and not from the
  // order of writes.
  zelto::SetEntryTypeValue(Entry("/b/2"), zelto::Value::MakeDouble(2));
  zelto::SetEntryTypeValue(Entry("/b/1"), zelto::Value::MakeDouble(1));
  zelto::SetEntryTypeValue(Entry("/c"), zelto::Value::MakeDouble(3));
  // Asking for a handle does not make an entry listed: /b/ finds 2 entries, and the empty prefix
  // finds 3 with /c.
  Entry("/b/never-written");
  auto list = zelto::GetEntries(inst, "/b/");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "/b/1");
  EXPECT_EQ(list[1].name, "/b/2");
  EXPECT_EQ(zelto::GetEntries(inst, "").size(), 3u);
}

// Which writes a listener hears, by mask.
TEST_F(ZeltoCoreTest, MaskSelectsRemoteLocalAndNewWrites) {
  struct Case {
    unsigned mask;
    size_t heardOfFour;  // remote new, remote equal, local, remote changed
  };
  // UPDATE hears the three remote writes, the equal one included, and LOCAL adds the local one to
  // make 4. NEW hears just the write that first gives the key a value. LOCAL without UPDATE hears
  // nothing.
  const Case cases[] = {
      {ZELTO_NOTIFY_UPDATE, 3},
      {ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_LOCAL, 4},
      {ZELTO_NOTIFY_NEW, 1},
      {ZELTO_NOTIFY_LOCAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // A key for each mask, so the first remote write is new in every case.
    const std::string key = "/mask/" + std::to_string(c.mask);
    Recorded rec;
    auto l = zelto::AddEntryListener(Entry(key), rec.Callback(), c.mask);
    Remote(key, zelto::Value::MakeDouble(1));
    Remote(key, zelto::Value::MakeDouble(1));  // equal values are still reported
    zelto::SetEntryTypeValue(Entry(key), zelto::Value::MakeDouble(2));
    Remote(key, zelto::Value::MakeDouble(3));
    Quiesce();
    EXPECT_EQ(rec.Size(), c.heardOfFour);
    zelto::RemoveEntryListener(l);
  }
}

TEST_F(ZeltoCoreTest, ListenersRunOnTheLibraryThreadInWriteOrder) {
  Recorded rec;
  zelto::AddPrefixListener(inst, "/p/", rec.Callback(), ZELTO_NOTIFY_UPDATE);
  // The writes rotate over /p/0, /p/1 and /p/2, so the check below covers the order across entries
  // and not just within one.
  for (int i = 0; i < 100; ++i) Remote("/p/" + std::to_string(i % 3), zelto::Value::MakeDouble(i));
  Quiesce();
  ASSERT_EQ(rec.Size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(rec.events[i].value->GetDouble(), i);
    EXPECT_NE(rec.threads[i], std::this_thread::get_id());
    EXPECT_TRUE(rec.events[i].flags & ZELTO_NOTIFY_UPDATE);
  }
  // Write 0 creates /p/0. Write 3 goes to /p/0 again, since 3 % 3 is 0, and so is no longer new.
  EXPECT_TRUE(rec.events[0].flags & ZELTO_NOTIFY_NEW);
  EXPECT_FALSE(rec.events[3].flags & ZELTO_NOTIFY_NEW);
}

// A listener that holds a non-recursive lock of its own while it writes and
// flushes must not deadlock: the library never calls it from inside a write.
TEST_F(ZeltoCoreTest, ListenerMayWriteAndFlushUnderItsOwnLock) {
  std::mutex own;
  std::atomic<int> calls{0};
  zelto::AddEntryListener(
      Entry("/in"),
      [&](const zelto::EntryNotification& n) {
        // If the library called listeners from inside a write, the writes below would come back
        // here on the same thread and block on this lock.
        std::lock_guard lock(own);
        ++calls;
        // The write of /in below returns as a notification flagged LOCAL; without this return the
        // listener would answer its own write again and again.
        if (n.flags & ZELTO_NOTIFY_LOCAL) return;
        zelto::SetEntryTypeValue(Entry("/out"), zelto::Value::MakeDouble(n.value->GetDouble() * 2));
        zelto::SetEntryTypeValue(Entry("/in"), zelto::Value::MakeDouble(0));
        zelto::Flush(inst);
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_LOCAL);
  Remote("/in", zelto::Value::MakeDouble(21));
  Quiesce();
  // The listener's write of /in may be queued behind the first marker; the second marker comes
  // after it, so both calls have been counted by then.
  Quiesce();
  EXPECT_EQ(zelto::GetEntryValue(Entry("/out"))->GetDouble(), 42);
  // Its own write of /in was heard once (mask has LOCAL), and did not recurse inline.
  EXPECT_EQ(calls.load(), 2);
}

// The conditional write takes effect only while the entry holds the very
// value it was given; a newer write in between (landed through the test
// hook, right where a listener would be deciding) wins.
TEST_F(ZeltoCoreTest, ConditionalWriteNeverOverwritesANewerWrite) {
  Remote("/c", zelto::Value::MakeDouble(5));
  auto seen = zelto::GetEntryValue(Entry("/c"));
  EXPECT_FALSE(
      zelto::SetEntryTypeValueIf(Entry("/c"), zelto::Value::MakeDouble(5), zelto::Value::MakeDouble(3)))
      << "an equal value that is another object is not the value seen";
  // The hook runs before the value is stored, which puts the remote 2 between the caller's read
  // and its write. It removes itself first, so it acts on one write only.
  zelto::SetLocalWriteHookForTesting([&](ZELTO_Entry) {
    zelto::SetLocalWriteHookForTesting(nullptr);
    Remote("/c", zelto::Value::MakeDouble(2));
  });
  // `seen` is still the object holding 5, but the entry holds 2 by the time of the comparison, so
  // 3 is refused.
  EXPECT_FALSE(zelto::SetEntryTypeValueIf(Entry("/c"), seen, zelto::Value::MakeDouble(3)));
  EXPECT_EQ(zelto::GetEntryValue(Entry("/c"))->GetDouble(), 2);
  // With the current object read afresh, the same write succeeds.
  seen = zelto::GetEntryValue(Entry("/c"));
  EXPECT_TRUE(zelto::SetEntryTypeValueIf(Entry("/c"), seen, zelto::Value::MakeDouble(3)));
  EXPECT_EQ(zelto::GetEntryValue(Entry("/c"))->GetDouble(), 3);
  // A null expected value does not match an entry that holds a value.
  EXPECT_FALSE(zelto::SetEntryTypeValueIf(Entry("/c"), nullptr, zelto::Value::MakeDouble(4)));
}

// ApplyRemoteWritesThen reports only once the listeners the writes woke have
// returned, with their corrections in the table; with no listener, at once.
// A correction's reason belongs to the very write it corrected, and only
// while the entry still holds what the correction wrote.
TEST_F(ZeltoCoreTest, CorrectionReasonBelongsToTheWriteItCorrected) {
  const ZELTO_Entry e = Entry("/c");
  Remote("/c", zelto::Value::MakeDouble(5));
  const auto written = zelto::GetEntryValue(e);
  EXPECT_FALSE(zelto::GetCorrectionReason(e, *written)) << "no correction yet";
  ASSERT_TRUE(zelto::SetEntryTypeValueIf(e, written, zelto::Value::MakeDouble(3), "kept within"));
  EXPECT_EQ(zelto::GetCorrectionReason(e, *written), "kept within");

  const auto equal = zelto::Value::MakeDouble(5);  // equal to the written value, not that write
  EXPECT_FALSE(zelto::GetCorrectionReason(e, *equal));
  zelto::SetEntryTypeValue(e, zelto::Value::MakeDouble(3));  // a rewrite of the same value
  EXPECT_EQ(zelto::GetCorrectionReason(e, *written), "kept within");
  Remote("/c", zelto::Value::MakeDouble(2));  // another client's write since
  EXPECT_FALSE(zelto::GetCorrectionReason(e, *written));

  // A correction without a reason names none, and one that did not write
  // records nothing.
  const auto second = zelto::GetEntryValue(e);
  ASSERT_TRUE(zelto::SetEntryTypeValueIf(e, second, zelto::Value::MakeDouble(1)));
  EXPECT_FALSE(zelto::GetCorrectionReason(e, *second));
  EXPECT_FALSE(zelto::SetEntryTypeValueIf(e, second, zelto::Value::MakeDouble(0), "stale"));
  EXPECT_FALSE(zelto::GetCorrectionReason(e, *second));
}

// ApplyRemoteWritesThen reports only once the listeners the writes woke have
// returned, with their corrections in the table; with no listener, at once.
TEST_F(ZeltoCoreTest, HandledRunsAfterTheListenersTheWritesWoke) {
  zelto::AddEntryListener(
      Entry("/limited"),
      [&](const zelto::EntryNotification& n) {
        std::this_thread::sleep_for(20ms);  // a slow listener widens any race
        // 9 is over the limit and is replaced by 3. The write is conditional on n.value, so it
        // would not undo a newer one, and as a local write it does not wake this listener again,
        // whose mask lacks LOCAL.
        if (n.value->GetDouble() > 3)
          zelto::SetEntryTypeValueIf(n.entry, n.value, zelto::Value::MakeDouble(3));
      },
      ZELTO_NOTIFY_UPDATE);
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<const zelto::Value> settled;
  std::thread::id where;
  // The callback runs on another thread, so its results are handed over under m. Had it run before
  // the listener returned, it would have read 9 and not 3.
  ASSERT_TRUE(zelto::ApplyRemoteWritesThen(inst, 7, {{"/limited", zelto::Value::MakeDouble(9)}}, [&] {
    std::lock_guard lock(m);
    settled = zelto::GetEntryValue(Entry("/limited"));
    where = std::this_thread::get_id();
    cv.notify_all();
  }));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return settled != nullptr; }));
  EXPECT_EQ(settled->GetDouble(), 3);
  EXPECT_NE(where, std::this_thread::get_id());
  lock.unlock();

  // A plain bool without a lock is enough here, because the callback has to have run by the time
  // the call returns.
  bool atOnce = false;
  zelto::ApplyRemoteWritesThen(inst, 7, {{"/unheard", zelto::Value::MakeDouble(1)}}, [&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
}

// An urgent write's listener calls go ahead of queued ones, and older queued
// calls for the same entry are dropped so no older value follows it.
TEST_F(ZeltoCoreTest, UrgentWritesGoAheadAndSupersedeOlderCallsOfTheirEntry) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool blocked = false;
  std::vector<std::string> heard;
  zelto::AddPrefixListener(
      inst, "/u/",
      [&](const zelto::EntryNotification& n) {
        std::unique_lock lock(m);
        heard.push_back(n.name + "=" + std::to_string(static_cast<int>(n.value->GetDouble())));
        if (n.name == "/u/gate") {
          // Holds the dispatcher inside this call, so that later writes pile up in the queue. The
          // wait gives up m meanwhile, which lets the test thread see `blocked` and set `release`.
          blocked = true;
          cv.notify_all();
          cv.wait_for(lock, 5s, [&] { return release; });
        }
      },
      ZELTO_NOTIFY_UPDATE);
  Remote("/u/gate", zelto::Value::MakeDouble(0));
  {
    std::unique_lock lock(m);
    // Nothing more is written until the gate's call is running, so the gate itself can no longer
    // be overtaken or dropped.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blocked; }));
  }
  // Queued behind the gate: ordinary writes, then an urgent one.
  Remote("/u/stop", zelto::Value::MakeDouble(0), 8);
  Remote("/u/other", zelto::Value::MakeDouble(1), 8);
  Remote("/u/stop", zelto::Value::MakeDouble(2), 8);
  Remote("/u/other", zelto::Value::MakeDouble(3), 8);
  // The last argument marks the write as urgent. Its call goes ahead of the four queued ones and
  // drops both calls for /u/stop, with 0 and with 2; the calls for /u/other keep their places and
  // their order, 1 before 3.
  zelto::ApplyRemoteWritesThen(
      inst, 9, {{"/u/stop", zelto::Value::MakeDouble(1)}}, [] {}, true);
  Remote("/u/later", zelto::Value::MakeDouble(4), 8);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  Quiesce();
  // `heard` is filled by the listener under m, so it is read under m as well.
  std::lock_guard lock(m);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"/u/gate=0", "/u/stop=1", "/u/other=1", "/u/other=3", "/u/later=4"}));
}

// A prompt write hurries only the feed: its listener calls keep their place
// behind older ones of the same entry, none of which it drops.
TEST_F(ZeltoCoreTest, PromptWritesKeepTheirPlaceAmongListenerCalls) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool blocked = false;
  std::vector<std::string> heard;
  zelto::AddPrefixListener(
      inst, "/p/",
      [&](const zelto::EntryNotification& n) {
        std::unique_lock lock(m);
        heard.push_back(n.name + "=" + std::to_string(static_cast<int>(n.value->GetDouble())));
        if (n.name == "/p/gate") {
          blocked = true;
          cv.notify_all();
          cv.wait_for(lock, 5s, [&] { return release; });
        }
      },
      ZELTO_NOTIFY_UPDATE);
  Remote("/p/gate", zelto::Value::MakeDouble(0));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blocked; }));
  }
  Remote("/p/enabled", zelto::Value::MakeDouble(0), 8);
  Remote("/p/other", zelto::Value::MakeDouble(1), 8);
  std::atomic<bool> handled{false};
  zelto::ApplyRemoteWritesThen(
      inst, 9, {{"/p/enabled", zelto::Value::MakeDouble(1)}}, [&] { handled = true; },
      zelto::WriteUrgency::kPrompt);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  Quiesce();
  std::lock_guard lock(m);
  EXPECT_EQ(heard, (std::vector<std::string>{"/p/gate=0", "/p/enabled=0", "/p/other=1", "/p/enabled=1"}));
  EXPECT_TRUE(handled);
}

TEST_F(ZeltoCoreTest, ClearedEntriesReadAsNeverWritten) {
  Remote("/gone", zelto::Value::MakeDouble(1));
  Remote("/kept", zelto::Value::MakeDouble(2));
  // The call succeeds although /unknown was never written, and /gone loses its value.
  ASSERT_TRUE(zelto::ClearRemoteEntries(inst, {"/gone", "/unknown"}));
  EXPECT_EQ(zelto::GetEntryValue(Entry("/gone")), nullptr);
  auto listed = zelto::GetEntries(inst, "/");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "/kept");
}

TEST_F(ZeltoCoreTest, RemoveWaitsForCallbackInProgressAndStopsLaterCalls) {
  std::mutex m;
  std::condition_variable cv;
  // `running` and `calls` are atomic because they are read without m; `inside` and `release` are
  // guarded by it.
  bool inside = false, release = false;
  std::atomic<bool> running{false};
  std::atomic<int> calls{0};
  auto l = zelto::AddEntryListener(
      Entry("/slow"),
      [&](const zelto::EntryNotification&) {
        running = true;
        ++calls;
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        // Keeps the callback in progress until the test releases it; m is free during the wait, so
        // the test can see `inside`.
        cv.wait(lock, [&] { return release; });
        running = false;
      },
      ZELTO_NOTIFY_UPDATE);
  Remote("/slow", zelto::Value::MakeDouble(1));
  Remote("/slow", zelto::Value::MakeDouble(2));  // queued behind the first
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
  }
  std::atomic<bool> removing{false};
  // Both start at values that fail the checks at the end, so the test passes only if the remover
  // has stored its own readings.
  bool runningAfterRemove = true;
  int callsAfterRemove = -1;
  std::thread remover([&] {
    // Set just before the call, because nothing can signal from within the removal that it has
    // begun to wait.
    removing = true;
    zelto::RemoveEntryListener(l);
    // Read right after the removal returns: had it not waited for the callback, `running` could
    // still be true.
    runningAfterRemove = running;
    callsAfterRemove = calls;
  });
  while (!removing) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) std::this_thread::yield();  // let it reach the wait
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // After the join the remover's plain variables can be read here without a lock.
  remover.join();
  // Gives a call wrongly left in the queue time to run and raise the count before it is compared.
  Quiesce();
  EXPECT_FALSE(runningAfterRemove);
  EXPECT_EQ(calls.load(), callsAfterRemove);  // nothing ran after the removal
}

// The throwing listener is added ahead of the recorder on the same entry. Two recorded events show
// that the exception neither kept the first write from the next listener nor stopped the
// dispatcher before the second write.
TEST_F(ZeltoCoreTest, ThrowingListenerDoesNotStopTheOthers) {
  Recorded rec;
  zelto::AddEntryListener(
      Entry("/t"), [](const zelto::EntryNotification&) { throw std::runtime_error("boom"); },
      ZELTO_NOTIFY_UPDATE);
  zelto::AddEntryListener(Entry("/t"), rec.Callback(), ZELTO_NOTIFY_UPDATE);
  Remote("/t", zelto::Value::MakeDouble(1));
  Remote("/t", zelto::Value::MakeDouble(2));
  Quiesce();
  EXPECT_EQ(rec.Size(), 2u);
}

// The change feed: what a network server would send.
class FeedRecorder {
 public:
  zelto::ChangeSubscriber Callback() {
    return [this](const std::vector<zelto::Change>& batch) {
      std::lock_guard lock(m_mutex);
      // Batches are kept whole, so a test can check what was delivered together and not just what
      // was delivered.
      m_batches.push_back(batch);
      m_cv.notify_all();
    };
  }
  // Waits until the last change delivered for key holds value.
  bool WaitForValue(const std::string& key, double value) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, 5s, [&] {
      // Goes through the batches in delivery order, so `last` ends at the newest change for the
      // key. A key not delivered yet leaves it null, which counts as not there.
      const zelto::Change* last = nullptr;
      for (auto& b : m_batches)
        for (auto& c : b)
          if (c.key == key) last = &c;
      return last && last->value->GetDouble() == value;
    });
  }
  std::vector<std::vector<zelto::Change>> Batches() {
    std::lock_guard lock(m_mutex);
    return m_batches;
  }
  std::vector<zelto::Change> All() {
    std::lock_guard lock(m_mutex);
    std::vector<zelto::Change> out;
    for (auto& b : m_batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::vector<zelto::Change>> m_batches;
};

TEST_F(ZeltoCoreTest, FeedCarriesEveryOriginsLatestWriteInOrder) {
  FeedRecorder feed;
  auto sub = zelto::Subscribe(inst, feed.Callback());
  ZELTO_Entry e = Entry("/k");
  // Changes by the same origin may be merged before they are sent, so a subscriber need not see
  // all 50 values.
  for (int i = 1; i <= 50; ++i) zelto::SetEntryTypeValue(e, zelto::Value::MakeDouble(i));
  Remote("/k", zelto::Value::MakeDouble(100), 9);
  zelto::SetEntryTypeValue(e, zelto::Value::MakeDouble(101));
  zelto::Flush(inst);
  ASSERT_TRUE(feed.WaitForValue("/k", 101));
  // At most 50 + 1 + 1 = 52 changes were made; merging can make the list shorter but never longer.
  auto all = feed.All();
  // Runs by one origin merge; a change by another origin is never lost.
  ASSERT_LE(all.size(), 52u);
  bool sawRemote = false;
  // The remote 100 lies between two local writes and must survive, although 101 replaced it in the
  // table.
  for (auto& c : all) sawRemote |= c.origin == 9 && c.value->GetDouble() == 100;
  EXPECT_TRUE(sawRemote);
  EXPECT_EQ(all.back().origin, zelto::kLocalPeer);
  zelto::Unsubscribe(inst, sub);
}

// Entries written together reach subscribers together, however the
// publisher's rounds fall, while another thread keeps writing.
TEST_F(ZeltoCoreTest, EntriesWrittenTogetherArePublishedTogether) {
  FeedRecorder feed;
  auto sub = zelto::Subscribe(inst, feed.Callback());
  std::atomic<bool> busy{true};
  // Writes and flushes at its own pace, so the publisher's rounds fall at shifting points among
  // the paired writes below.
  std::thread noise([&] {
    for (int i = 0; busy; ++i) {
      zelto::SetEntryTypeValue(Entry("/noise"), zelto::Value::MakeDouble(i));
      if (i % 16 == 0) zelto::Flush(inst);
    }
  });
  for (int i = 1; i <= 500; ++i) {
    // One call writes both entries; two separate calls would let a round fall between them.
    zelto::SetEntryTypeValues(
        inst, {{Entry("/a"), zelto::Value::MakeDouble(i)}, {Entry("/b"), zelto::Value::MakeDouble(i)}});
    if (i % 7 == 0) zelto::Flush(inst);
  }
  // The noise thread is joined before the final flush, so no flush of its own is still running
  // when the batches are checked.
  busy = false;
  noise.join();
  zelto::Flush(inst);
  ASSERT_TRUE(feed.WaitForValue("/b", 500));
  for (const auto& batch : feed.Batches()) {
    // -1 stands for absent. A batch of noise alone compares -1 with -1 and passes, while one with
    // /a at 12 and no /b compares 12 with -1 and fails.
    double a = -1, b = -1;
    for (const auto& c : batch) {
      if (c.key == "/a") a = c.value->GetDouble();
      if (c.key == "/b") b = c.value->GetDouble();
    }
    EXPECT_EQ(a, b) << "a batch carried /a or /b without the other";
  }
  zelto::Unsubscribe(inst, sub);
}

// A remote write and what the listeners it woke wrote in answer go out in
// one round: the feed hands out nothing while those listeners run.
TEST_F(ZeltoCoreTest, AWriteAndItsListenersAnswerShareOneRound) {
  FeedRecorder feed;
  auto sub = zelto::Subscribe(inst, feed.Callback());
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  bool release = false;
  zelto::AddEntryListener(
      Entry("/in"),
      [&](const zelto::EntryNotification& n) {
        {
          std::unique_lock lock(m);
          running = true;
          cv.notify_all();
          cv.wait_for(lock, 5s, [&] { return release; });
        }
        zelto::SetEntryTypeValueIf(n.entry, n.value, zelto::Value::MakeDouble(3));
        zelto::SetEntryTypeValue(Entry("/view"), zelto::Value::MakeDouble(3));
      },
      ZELTO_NOTIFY_UPDATE);
  Remote("/in", zelto::Value::MakeDouble(9));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running; }));
  }
  zelto::SetEntryTypeValue(Entry("/meanwhile"), zelto::Value::MakeDouble(1));
  EXPECT_TRUE(feed.Batches().empty()) << "a round went out while the listener ran";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(feed.WaitForValue("/view", 3));
  const auto batches = feed.Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& c : batches.front()) keys.push_back(c.key);
  // The client's write and the listener's correction of it, each with its origin.
  EXPECT_EQ(keys, (std::vector<std::string>{"/in", "/meanwhile", "/in", "/view"}));
  EXPECT_EQ(batches.front()[2].value->GetDouble(), 3);
  EXPECT_EQ(batches.front()[2].origin, zelto::kLocalPeer);
  zelto::Unsubscribe(inst, sub);
}

// The round a listener's answer freed goes out from the listener's thread,
// without a hand-off to the publisher, which ends it (RoundTaken). A
// subscriber may leave from its own call there, and is then not ended.
TEST_F(ZeltoCoreTest, AnAnsweredRoundGoesOutOnTheListenersThreadAndThePublisherEndsIt) {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id listener, handedOut, ended;
  zelto::AddEntryListener(
      Entry("/in"),
      [&](const zelto::EntryNotification& n) {
        {
          std::lock_guard lock(m);
          listener = std::this_thread::get_id();
        }
        zelto::SetEntryTypeValue(Entry("/view"), zelto::Value::MakeDouble(n.value->GetDouble()));
      },
      ZELTO_NOTIFY_UPDATE);
  auto sub = zelto::Subscribe(
      inst,
      [&](const std::vector<zelto::Change>&) {
        std::lock_guard lock(m);
        if (handedOut == std::thread::id()) handedOut = std::this_thread::get_id();
      },
      [&] {
        std::lock_guard lock(m);
        if (ended == std::thread::id()) ended = std::this_thread::get_id();
        cv.notify_all();
      });
  std::atomic<uint32_t> leaving{0};
  std::atomic<bool> left{false};
  std::atomic<bool> endedAfterLeaving{false};
  leaving = zelto::Subscribe(
      inst,
      [&](const std::vector<zelto::Change>&) {
        zelto::Unsubscribe(inst, leaving);
        left = true;
      },
      [&] { endedAfterLeaving = left.load(); });

  Remote("/in", zelto::Value::MakeDouble(1));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return ended != std::thread::id(); }));
    EXPECT_EQ(handedOut, listener);
    EXPECT_NE(ended, listener);
  }
  EXPECT_TRUE(left);
  ASSERT_TRUE(zelto::FlushAndWait(inst, 5s));
  EXPECT_FALSE(endedAfterLeaving);
  zelto::Unsubscribe(inst, sub);
}

// A listener that does not return holds its write's round only for a while:
// the rest of the table still reaches the feed.
TEST_F(ZeltoCoreTest, AListenerThatDoesNotReturnHoldsTheFeedOnlyForAWhile) {
  FeedRecorder feed;
  auto sub = zelto::Subscribe(inst, feed.Callback());
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  bool release = false;
  zelto::AddEntryListener(
      Entry("/stuck"),
      [&](const zelto::EntryNotification&) {
        std::unique_lock lock(m);
        running = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return release; });
      },
      ZELTO_NOTIFY_UPDATE);
  Remote("/stuck", zelto::Value::MakeDouble(1));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running; }));
  }
  zelto::SetEntryTypeValue(Entry("/meanwhile"), zelto::Value::MakeDouble(2));
  EXPECT_TRUE(feed.WaitForValue("/meanwhile", 2)) << "the feed waited for a listener that did not return";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  Quiesce();
  zelto::Unsubscribe(inst, sub);
}

TEST_F(ZeltoCoreTest, FeedSendsOnScheduleWithoutFlush) {
  FeedRecorder feed;
  auto sub = zelto::Subscribe(inst, feed.Callback());
  zelto::SetEntryTypeValue(Entry("/s"), zelto::Value::MakeDouble(5));
  // With no Flush before it, the change must be delivered on the library's own schedule within the
  // five seconds WaitForValue allows.
  EXPECT_TRUE(feed.WaitForValue("/s", 5));
  zelto::Unsubscribe(inst, sub);
}

TEST_F(ZeltoCoreTest, FlushAndWaitReturnsOnceSubscribersHoldEveryEarlierChange) {
  std::mutex m;
  double last = 0;
  auto sub = zelto::Subscribe(inst, [&](const std::vector<zelto::Change>& batch) {
    std::lock_guard lock(m);
    // The loop writes a single key, so the last change of a batch is the newest value.
    for (auto& c : batch) last = c.value->GetDouble();
  });
  EXPECT_TRUE(zelto::FlushAndWait(inst, 5s));  // nothing pending
  for (int i = 1; i <= 1000; ++i) {
    zelto::SetEntryTypeValue(Entry("/w"), zelto::Value::MakeDouble(i));
    if (i % 100 == 0) {
      // When this returns true the subscriber must already have run, so no further wait is needed:
      // after round 100 `last` is 100, even if the values before it were merged.
      ASSERT_TRUE(zelto::FlushAndWait(inst, 5s));
      // The lock ends with this block, so the subscriber can take m again during later rounds.
      std::lock_guard lock(m);
      EXPECT_EQ(last, i);
    }
  }
  zelto::Unsubscribe(inst, sub);
}

// Handles outlive the instance they came from, so using them afterwards must have a defined
// result: reading gives null, writing returns false, and asking the destroyed instance for an
// entry yields 0.
TEST_F(ZeltoCoreTest, DestroyedInstanceInvalidatesItsHandles) {
  ZELTO_Inst other = zelto::CreateInstance();
  ZELTO_Entry e = zelto::GetEntry(other, "/x");
  zelto::SetEntryTypeValue(e, zelto::Value::MakeDouble(1));
  // The same key in the fixture's instance has no value, although /x was just written in the other
  // one.
  EXPECT_EQ(zelto::GetEntryValue(Entry("/x")), nullptr);  // instances are separate
  zelto::DestroyInstance(other);
  EXPECT_EQ(zelto::GetEntryValue(e), nullptr);
  EXPECT_FALSE(zelto::SetEntryTypeValue(e, zelto::Value::MakeDouble(2)));
  EXPECT_EQ(zelto::GetEntry(other, "/x"), 0u);
}

// Every out-parameter of the library may be null; a call given null still
// answers through its result.
TEST_F(ZeltoCoreTest, NullOutParametersAreAllowed) {
  const std::string tokenFile = ::testing::TempDir() + "zeltocore_test_token";
  {
    std::ofstream out(tokenFile);
    out << "  secret\n";
  }
  EXPECT_TRUE(zelto::ReadTokenFile(tokenFile, nullptr, nullptr));
  EXPECT_FALSE(zelto::ReadTokenFile(tokenFile + ".missing", nullptr, nullptr));
  std::remove(tokenFile.c_str());

  EXPECT_EQ(zelto::ParseValue(ZELTO_DOUBLE, "true", nullptr), nullptr);
  EXPECT_FALSE(zelto::ParseEntry("[]", nullptr).has_value());
  EXPECT_FALSE(zelto::ParseEntry(R"({"key":"/a","kind":"double","value":"x"})", nullptr).has_value());

  zelto::SetEntryTypeValue(Entry("/a"), zelto::Value::MakeDouble(1));
  EXPECT_EQ(zelto::GetEntriesAndVersion(inst, "/", nullptr).size(), 1u);
}

}  // namespace
