// Tests of the reasons the host gives in a writer's ack: a rule is named only
// when the written value, limited by it, is the one the entry settled on;
// a value some later write left there is told as such.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ControlRules.h"
#include "PracticeMatch.h"
#include "drivora/ControlTable.h"
#include "drivora/JoystickTable.h"
#include "net/RawWebSocket.h"
#include "support/Plugin.h"
#include "support/Wait.h"
#include "zelto/server.h"

namespace {

using V = zelto::Value;
using json = nlohmann::json;

const std::string kStation = control::kStation.key;
const std::string kRate = control::kTimingHz.key;
const std::string kRunning = ostrel::kPracticeMatchRunningKey;
const char* const kAgain = "written again since";

// Calls SettledReason directly with pairs of values. No write goes through the table, so each row
// fixes exactly what was sent and what the entry ended on.
TEST(SettledReasonTest, NamesTheRuleOnlyWhenTheWrittenValueLimitedIsTheSettledOne) {
  const ZELTO_Inst inst = zelto::CreateInstance();
  struct Case {
    const char* name;
    std::string key;
    // written is what the client sent, settled what the entry holds when the ack is made.
    std::shared_ptr<V> written, settled;
    // Either kAgain, which must be the whole answer, or a piece the answer must contain.
    std::string reason;
  };
  // Rows come in pairs around one rule. A station of 5 is limited to 3: settled at 3 the range is
  // named, settled at 2 somebody else wrote it. A station of -4 would be limited to 1, so a
  // settled 3 is not the rule's doing either. Hats wrap rather than clamp: 450 becomes 90. A match
  // start of the wrong kind settles at false, so a settled true means another start came later.
  const Case cases[] = {
      {"station limited", kStation, V::MakeDouble(5), V::MakeDouble(3), "kept within 1 to 3"},
      {"station limited, then another wrote", kStation, V::MakeDouble(5), V::MakeDouble(2), kAgain},
      {"station in range, another wrote since", kStation, V::MakeDouble(2), V::MakeDouble(3), kAgain},
      {"station below, another wrote the top", kStation, V::MakeDouble(-4), V::MakeDouble(3), kAgain},
      {"station of another kind", kStation, V::MakeString("2"), V::MakeDouble(1), "takes a number"},
      {"rate limited", kRate, V::MakeDouble(250), V::MakeDouble(100), "kept within 1 to 100"},
      {"rate in range, another wrote since", kRate, V::MakeDouble(20), V::MakeDouble(50), kAgain},
      {"axes limited", "/sim/joystick/0/axes", V::MakeDoubleArray({2, 0.5}), V::MakeDoubleArray({1, 0.5}),
       "kept within -1 to 1"},
      {"axes in range, another wrote since", "/sim/joystick/0/axes", V::MakeDoubleArray({0.5}),
       V::MakeDoubleArray({0.25}), kAgain},
      {"hats in range, another wrote since", "/sim/joystick/1/povs", V::MakeDoubleArray({90}),
       V::MakeDoubleArray({180}), kAgain},
      {"hats limited", "/sim/joystick/1/povs", V::MakeDoubleArray({450}), V::MakeDoubleArray({90}),
       "0 to 359"},
      {"buttons in range, another wrote since", "/sim/joystick/2/buttons", V::MakeBooleanArray({1}),
       V::MakeBooleanArray({0}), kAgain},
      {"name cut", "/sim/joystick/3/name", V::MakeString(std::string(70, 'x')),
       V::MakeString(std::string(63, 'x')), "cut to 63 bytes"},
      {"name cleaned", "/sim/joystick/3/name", V::MakeString("a\x1b[2Jb"), V::MakeString("a?[2Jb"),
       "control, bidi and invisible characters read ?"},
      {"name, another wrote since", "/sim/joystick/3/name", V::MakeString("a\x1b"), V::MakeString("Pad"),
       kAgain},
      {"name of another kind", "/sim/joystick/3/name", V::MakeDouble(1), V::MakeString("Pad"),
       "takes a string"},
      {"match start of another kind", kRunning, V::MakeDouble(1), V::MakeBoolean(false),
       "takes a boolean; anything else cancels the match"},
      {"match start as a string", kRunning, V::MakeString("go"), V::MakeBoolean(false),
       "takes a boolean; anything else cancels the match"},
      {"match start of another kind, another started since", kRunning, V::MakeString("go"),
       V::MakeBoolean(true), kAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = ostrel::SettledReason(inst, c.key, *c.written, *c.settled);
    // Compared whole, so that an answer which names a rule beside the later write fails too.
    if (c.reason == kAgain) {
      EXPECT_EQ(reason, kAgain);
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
  zelto::DestroyInstance(inst);
}

// Two clients write the station at once: the first one's listener is held
// until the second's write is in the table, so the first one's ack finds the
// second's value. Before, it was told "kept within 1 to 3" of a value it was
// never limited to.
TEST(SettledReasonTest, AnAckNamesAnotherClientsWriteAsSuch) {
  // The driver station data is shared by the whole process, so values left by an earlier test are
  // cleared before the plug-in starts.
  HALSIM_ResetDriverStationData();
  // The default instance, since the plug-in's Init is given none to work on.
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  testing_support::PluginLibrary plugin;
  ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
  ASSERT_EQ(plugin.Init(), 0);

  std::mutex mutex;
  std::condition_variable changed;
  // held tells the test that the listener has the first write; released lets the listener go on.
  // Both directions share the one condition variable.
  bool held = false, released = false;  // guarded by mutex
  const ZELTO_EntryListener hook = zelto::AddEntryListener(
      zelto::GetEntry(inst, kStation),
      [&](const zelto::EntryNotification& n) {
        // Only the first client's 2 is held. The second client's 3, and whatever else is written
        // to the station, passes straight through.
        if (!n.value->IsDouble() || n.value->GetDouble() != 2) return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // The wait gives up the mutex while it sleeps, which lets the test see held and set
        // released. The predicate also covers a release that comes before the wait begins.
        changed.wait(lock, [&] { return released; });
      },
      ZELTO_NOTIFY_UPDATE);

  zelto::ServerOptions options;
  // Port 0 has the system choose a free port, which GetPort then tells.
  options.port = 0;
  options.settledReason = [inst](const std::string& key, const V& written, const V& settled) {
    return ostrel::SettledReason(inst, key, written, settled);
  };
  {
    // The block ends the server before the hook is removed and the plug-in closed. The sockets,
    // declared later, go before the server.
    zelto::Server server(inst, options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // Connects, says hello and waits for the snapshot, so that a client is fully joined before it
    // writes. The lambda returns a value, where ASSERT cannot be used, so a failed connection
    // comes back null for the caller to check.
    auto open = [&] {
      auto ws = nettest::RawWebSocket::Connect(server.GetPort());
      EXPECT_TRUE(ws && ws->SendText(R"({"type":"hello","version":1})") &&
                  ws->ReadTextContaining("snapshot"));
      return ws;
    };
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    // Builds a set of one entry. to_string gives 2 as 2.000000, which is still a JSON number. Both
    // clients may use id 1, as each reads only its own connection.
    auto set = [](double station) {
      return R"({"type":"set","id":1,"entries":[{"key":")" + kStation + R"(","kind":"double","value":)" +
             std::to_string(station) + "}]}";
    };
    // 2 lies within 1 to 3, so no rule has a reason to change it and whatever the ack reports must
    // come from the other write.
    ASSERT_TRUE(first->SendText(set(2)));
    {
      std::unique_lock lock(mutex);
      // Without this wait the second write could land before the listener has the first, and the
      // order the test is about would be lost.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    ASSERT_TRUE(second->SendText(set(3)));
    // The second write is in the table as soon as the server has read it.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      return zelto::GetEntryValue(zelto::GetEntry(inst, kStation))->GetDouble() == 3;
    })) << "the second write never landed";
    {
      // Set under the mutex, so the listener cannot check the predicate, miss the notification and
      // then sleep on.
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();

    const auto ack = first->ReadTextContaining("\"ack\"");
    ASSERT_TRUE(ack);
    // The first client wrote 2 and the entry holds 3, so its ack lists that one entry with the
    // value found there.
    const json settled = json::parse(*ack).at("settled");
    ASSERT_EQ(settled.size(), 1u) << *ack;
    EXPECT_EQ(settled[0].at("value"), 3.0) << *ack;
    EXPECT_EQ(settled[0].value("reason", ""), kAgain) << *ack;
    const auto secondAck = second->ReadTextContaining("\"ack\"");
    ASSERT_TRUE(secondAck);
    // The second client's 3 stayed as written, so its ack has nothing to list.
    EXPECT_TRUE(json::parse(*secondAck).at("settled").empty()) << *secondAck;
  }
  // The listener refers to the mutex, the condition variable and both flags on this stack frame,
  // so it is removed before they go.
  zelto::RemoveEntryListener(hook);
  plugin.Close();
}

// The plug-ins name each correction as they make it, so the ack says why
// with no help from the host: the server here has no reason callback.
TEST(SettledReasonTest, ThePlugInsNameTheirCorrectionsInTheAck) {
  HALSIM_ResetDriverStationData();
  const ZELTO_Inst inst = zelto::GetDefaultInstance();
  testing_support::PluginLibrary plugin;
  ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
  ASSERT_EQ(plugin.Init(), 0);
  testing_support::PluginLibrary joysticks(testing_support::JoystickPluginPath());
  ASSERT_TRUE(joysticks.Loaded()) << joysticks.Error();
  ASSERT_EQ(joysticks.Init(), 0);

  zelto::ServerOptions options;
  options.port = 0;
  // settledReason stays unset, so a reason in an ack cannot have come from SettledReason.
  zelto::Server server(inst, options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  auto ws = nettest::RawWebSocket::Connect(server.GetPort());
  ASSERT_TRUE(ws && ws->SendText(R"({"type":"hello","version":1})") && ws->ReadTextContaining("snapshot"));
  // Raised for each write, so that every ack can be told from those before it.
  int id = 0;
  // The ack of one write: its settled entries.
  auto write = [&](const std::string& key, const char* kind, const std::string& value) {
    // The same text goes into the request and finds its ack. The closing comma keeps id 1 from
    // matching 10 or 12.
    const std::string tag = "\"id\":" + std::to_string(++id) + ",";
    // value is pasted in as raw JSON, so a string has to bring its own quotes, as "2" does in the
    // table.
    EXPECT_TRUE(ws->SendText(R"({"type":"set",)" + tag + R"("entries":[{"key":")" + key + R"(","kind":")" +
                             kind + R"(","value":)" + value + "}]}"));
    const auto ack = ws->ReadTextContaining(tag);
    EXPECT_TRUE(ack) << key;
    // With no ack an empty array is returned, which fails the caller's size check instead of
    // dereferencing nothing.
    return ack ? json::parse(*ack).at("settled") : json::array();
  };

  struct Case {
    const char* name;
    std::string key;
    const char* kind;
    std::string value;
    std::string reason;
    // Only the enable row needs it: the refusal it expects is the one given while the stop is
    // engaged.
    bool stopped = false;  // written with the emergency stop engaged
  };
  const std::string kMode = control::kTeleop.key;
  // The rows run in order against the same plug-ins and server, so what one row leaves in the
  // table is what the next begins with, except for the stop.
  const Case cases[] = {
      {"station limited", kStation, "double", "5", "kept within 1 to 3"},
      {"station of another kind", kStation, "string", R"("2")", "takes a number"},
      {"rate limited", kRate, "double", "250", "kept within 1 to 100"},
      {"colour of another kind", control::kRed.key, "double", "1", "takes a boolean; the value was left"},
      {"stop of another kind", control::kEStop.key, "string", R"("x")", "engages the emergency stop"},
      {"enable of another kind", control::kEnabled.key, "double", "1", "anything else disables"},
      {"enable while stopped", control::kEnabled.key, "boolean", "true", "the emergency stop is engaged",
       true},
      {"selected mode released", control::kTeleop.key, "boolean", "false", "one mode is always selected"},
      {"mode of another kind", control::kAuto.key, "double", "1", "counts as a release"},
      {"axes limited", joystick::Key(0, joystick::kAxes), "double[]", "[2, 0.5]", "kept within -1 to 1"},
      {"name cut", joystick::Key(1, joystick::kName), "string", "\"" + std::string(70, 'x') + "\"",
       "cut to 63 bytes"},
      {"buttons of another kind", joystick::Key(2, joystick::kButtons), "double[]", "[1]",
       "takes a boolean[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before every row because a row can leave the stop engaged: the one that writes "x"
    // to it is expected to do just that, and later rows would then meet a stopped robot.
    write(control::kEStop.key, "boolean", c.stopped ? "true" : "false");
    const json settled = write(c.key, c.kind, c.value);
    // Each row writes one value that cannot stand as it is, so exactly one entry must come back.
    ASSERT_EQ(settled.size(), 1u) << settled;
    EXPECT_EQ(settled[0].at("key"), c.key);
    // The empty default turns a missing reason into a failed search, with the whole list printed,
    // rather than an exception.
    EXPECT_NE(settled[0].value("reason", "").find(c.reason), std::string::npos) << settled;
  }
  write(control::kEStop.key, "boolean", "false");
  // The client goes first and then the server, so no write can arrive from it while the plug-ins
  // close, the last loaded first.
  ws.reset();
  server.Stop();
  joysticks.Close();
  plugin.Close();
}

}  // namespace
