// bad_input_test.cpp: the server against broken and hostile input. Each case
// checks the answer it gets and, after it, that a well-behaved client that was
// connected all along still hears changes and still writes, that every slot
// the case took was given back, and that the table holds exactly what it held
// before apart from what the case was meant to write.
#include "zelto/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "net/NetFixture.h"
#include "net/RawWebSocket.h"
#include "zelto/client.h"

namespace nettest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelto::Value;

// The hello cases write this token, a prefix of it and a longer form as literals, so a change here
// has to be carried over to them.
constexpr char kToken[] = "s3cret";
// Far from the small ids the cases use themselves. The row with a duplicate type sends a ping with
// id 9, whose pong must be reported as "pong" and not be taken for the probe's "open".
constexpr int64_t kProbeId = 424242;

using Table = std::map<std::string, std::shared_ptr<const Value>>;

// The map holds shared pointers to the values, so whoever compares two tables has to compare what
// they point to and not the pointers.
Table Snapshot(ZELTO_Inst inst) {
  Table t;
  for (auto& e : zelto::GetEntries(inst, "")) t.emplace(e.name, e.value);
  return t;
}

std::string Ping(int64_t id) { return R"({"type":"ping","id":)" + std::to_string(id) + "}"; }

// Everything the server sends until the answer is complete, in words:
// "error bad_json, open" (a ping sent behind got its pong), "error
// frame_too_large, close 1009", "snapshot, open", "dropped" (the stream ended
// without a close frame). Updates are skipped.
std::string Observe(RawWebSocket& ws, std::chrono::milliseconds timeout = 5s) {
  std::vector<std::string> parts;
  // One time budget for the whole answer, not one for each frame: a steady flow of skipped updates
  // cannot keep the loop going past it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int frames = 0; frames < 100000; ++frames) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the budget is used up Read is not called again, and the missing frame is handled below
    // like one that did not arrive.
    auto f = left.count() > 0 ? ws.Read(left) : std::nullopt;
    if (!f) {
      // No frame has two causes, told apart by the clock: past the deadline the server stayed
      // silent, before it the stream ended.
      parts.push_back(std::chrono::steady_clock::now() >= deadline ? "no answer" : "dropped");
      break;
    }
    if (f->opcode == 8) {
      // Sends the client's half of the closing handshake before the code is noted, so the server
      // is not left waiting for it.
      ws.AnswerClose(*f);
      parts.push_back("close " + std::to_string(f->closeCode()));
      break;
    }
    if (f->opcode != 1) continue;
    json m = json::parse(f->payload, nullptr, false);
    const std::string type = m.is_object() ? m.value("type", "?") : "not json";
    // The good client writes and hears changes during the same test, so updates may turn up
    // between the frames of an answer; reporting them would make the text depend on timing.
    if (type == "update") continue;
    // Compares the whole object, so a pong with another id, or with members besides these two,
    // goes into the answer by its type instead of ending it.
    if (m == json{{"type", "pong"}, {"id", kProbeId}}) {
      parts.push_back("open");
      break;
    }
    if (type == "error") {
      parts.push_back("error " + m.value("code", "?"));
    } else if (type == "ack") {
      // Written as applied/refused, so a set with one good and two bad entries reads "ack 1/2". A
      // count missing from the frame shows as -1 and fails the comparison.
      parts.push_back("ack " + std::to_string(m.value("applied", -1)) + "/" +
                      std::to_string(m.value("refused", -1)));
    } else {
      parts.push_back(type);
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Sends `payload` as a frame of `opcode`, then a ping, and reports the answer.
std::string AnswerTo(RawWebSocket& ws, const std::string& payload, uint8_t opcode = 1) {
  // The probe goes out directly behind the payload on the same connection. An answer ending in
  // "open" therefore shows both that the payload was dealt with and that the connection outlived
  // it.
  if (!ws.SendFrame(opcode, payload)) return "send failed";
  ws.SendText(Ping(kProbeId));  // may fail once the server has closed
  return Observe(ws);
}

// The extra text is pasted in before the closing brace and has to bring its own leading comma;
// empty text gives a plain hello without a token.
std::string Hello(const std::string& extra) {
  return std::string(R"({"type":"hello","version":1)") + extra + "}";
}

std::string TokenHello() { return Hello(std::string(R"(,"token":")") + kToken + "\""); }

// The extra members, such as an id, go in front of the entries and start with a comma. Without an
// id the cases expect no ack for a set, just the errors.
std::string Set(const std::string& entries, const std::string& extra = "") {
  return R"({"type":"set")" + extra + R"(,"entries":[)" + entries + "]}";
}

std::string Entry(const std::string& key, const std::string& kind, const std::string& value) {
  return R"({"key":")" + key + R"(","kind":")" + kind + R"(","value":)" + value + "}";
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A list of `n` entries joined by commas.
std::string Entries(size_t n, const std::function<std::string(size_t)>& one) {
  std::string out;
  // The comma goes before each item but the first, so n = 3 gives "a,b,c" and n = 0 an empty list.
  // The callback runs once per index in rising order, which lets the table-limit case record its
  // keys from inside it.
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + one(i);
  return out;
}

// Runs one server with a seeded table and a web directory, and one well-behaved client that stays
// connected for the whole test. A case opens its own connection, gets its answer, drops the
// connection and then calls ExpectUndisturbed, which compares the table with m_before and makes
// the result the new baseline. That order matters, because the check waits until the good client
// is the only connection left.
class BadInputTest : public NetFixture {
 protected:
  static constexpr size_t kMaxConnections = 6;
  // Room for every key the cases write; the table-limit case fills the rest.
  static constexpr size_t kMaxTableEntries = 64;

  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories; the remove_all that follows clears what an earlier run with the same id may
    // have left.
    m_base = fs::temp_directory_path() / ("zelto-bad-input-" + std::to_string(::getpid()));
    fs::remove_all(m_base);
    fs::create_directories(m_base / "web");
    // Each stream is a temporary, closed at the end of its statement, so the files are complete
    // before the server starts.
    std::ofstream(m_base / "web" / "index.html") << "<p>page</p>";
    std::ofstream(m_base / "web" / ".hidden") << "hidden";
    std::ofstream(m_base / "secret.txt") << "secret";
    // The link lies inside the web root and its target outside, for the request that must get 403
    // instead of the file's content.
    fs::create_symlink(m_base / "secret.txt", m_base / "web" / "link.txt");

    m_serverInst = NewInstance();
    Put(m_serverInst, "/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(false));
    Put(m_serverInst, "/sim/DS_CONTROL/alliance/station", Value::MakeDouble(2));
    Put(m_serverInst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(50));
    // NaN is unequal to itself as a plain double. ExpectUndisturbed can find this key unchanged
    // only because Value's comparison counts two NaNs as equal.
    Put(m_serverInst, "/d/nan", Value::MakeDouble(std::numeric_limits<double>::quiet_NaN()));
    Put(m_serverInst, "/d/-inf", Value::MakeDouble(-std::numeric_limits<double>::infinity()));
    Put(m_serverInst, "/s/text", Value::MakeString("h\xc3\xa9llo \"q\"\n"));
    Put(m_serverInst, "/ostrel/driver_station/enabled", Value::MakeBoolean(false));

    zelto::ServerOptions options;
    // Read from the member and not from the constant, so a derived fixture can clear it in its
    // constructor, which runs before SetUp.
    options.token = m_token;
    options.webRoot = (m_base / "web").string();
    // The seeded key under this prefix is written directly into the server's instance, before the
    // server starts; the prefix restricts what clients may write.
    options.readOnlyPrefixes = {"/ostrel/"};
    // Six main slots, one of them for the good client, and below five places for connections that
    // have not yet shown the token. The pool test counts on exactly these numbers.
    options.limits.maxConnections = kMaxConnections;
    options.limits.maxTableEntries = kMaxTableEntries;
    // Connections that have not sent the token's hello yet share this pool.
    options.limits.maxUnauthenticated = kMaxConnections - 1;
    // Short, so the case that sends nothing gets its close well inside the 5 s that Observe waits.
    // It also means that a raw connection meant to stay has to send its hello promptly.
    options.limits.helloTimeoutMs = 200;
    // Half a second without progress is enough to close a client that does not read, so the flood
    // tests can end long before their 30 s deadline.
    options.limits.writeStallTimeoutMs = 500;
    m_server = &StartServer(m_serverInst, options);
    m_port = m_server->GetPort();

    m_goodInst = NewInstance();
    zelto::ClientOptions good;
    good.token = m_token;
    m_good = &StartClient(m_goodInst, m_port, good);
    // The baseline is taken last, with the seeds in place. The good client's own keys come later,
    // which is why the comparison lets anything under /good/ change.
    m_before = Snapshot(m_serverInst);
  }

  void TearDown() override {
    // The base class goes first, so the server is shut down before the directory it serves from is
    // deleted.
    NetFixture::TearDown();
    // With an error code the removal reports a failure instead of throwing, so a leftover
    // directory does not fail the test.
    std::error_code ignored;
    fs::remove_all(m_base, ignored);
  }

  // A raw connection past hello, or null (with a failure recorded).
  std::unique_ptr<RawWebSocket> OpenRaw() {
    auto ws = RawWebSocket::Connect(m_port);
    // A null pointer means there was no connection at all, and a status other than 101 that the
    // server answered without upgrading. Both end here, and the message prints 0 for the first.
    if (!ws || ws->status() != 101) {
      ADD_FAILURE() << "no upgrade: " << (ws ? ws->status() : 0);
      return nullptr;
    }
    auto first = ws->Hello(kToken);
    // A missing or non-text first frame becomes a null JSON value, and text that does not parse a
    // discarded one. Neither is an object, so the one check below covers them all.
    json m = first && first->opcode == 1 ? json::parse(first->payload, nullptr, false) : json();
    if (!m.is_object() || m.value("type", "") != "snapshot") {
      ADD_FAILURE() << "no snapshot";
      return nullptr;
    }
    return ws;
  }

  // The good client writes and hears a change of the server.
  void ExpectGoodClientServed() {
    // A fresh number for each round, so the checks below cannot be met by a value left over from
    // an earlier case.
    ++m_round;
    Put(m_goodInst, "/good/write", Value::MakeDouble(m_round));
    // Sync waits for the good client's write to be dealt with, so the server's table is read right
    // after it without polling. The other direction has no such call and is polled with WaitUntil.
    EXPECT_TRUE(m_good->Sync(5s));
    EXPECT_TRUE(HasDouble(m_serverInst, "/good/write", m_round)) << "the good client's write was not applied";
    Put(m_serverInst, "/good/heard", Value::MakeDouble(m_round));
    zelto::Flush(m_serverInst);
    EXPECT_TRUE(WaitUntil([&] { return HasDouble(m_goodInst, "/good/heard", m_round); }))
        << "the good client did not hear the server";
    // A client that lost its connection and came back would have taken a second snapshot. A count
    // of 1 therefore shows one unbroken connection since SetUp, however well the two writes above
    // went.
    EXPECT_EQ(m_good->GetSnapshotCount(), 1u) << "the good client was disconnected";
  }

  // After a case: its connections are gone, the good client is served, and
  // the table changed only in `written` (and the good client's keys).
  void ExpectUndisturbed(const std::set<std::string>& written = {}) {
    // The server notices a dropped connection some time after the case lets go of it, so the count
    // is polled. The 1 that remains is the good client; a slot that was not given back would keep
    // the count higher.
    EXPECT_TRUE(WaitUntil([&] { return m_server->GetConnectionCount() == 1; }))
        << m_server->GetConnectionCount() << " connections held";
    // Runs before the table is read, so that both /good/ keys and their newest values are part of
    // the copy that the mirror is compared with.
    ExpectGoodClientServed();
    Table after = Snapshot(m_serverInst);
    // A key may change if the case names it or if it belongs to the good client. The rfind with
    // position 0 tests for a prefix: "/good/write" passes, "/x/good/" does not.
    auto mayChange = [&](const std::string& key) {
      return written.count(key) != 0 || key.rfind("/good/", 0) == 0;
    };
    // First direction: what the table held before must still be there with an equal value. The
    // loop after it looks the other way, for keys that are new without being expected.
    for (const auto& [key, value] : m_before) {
      if (mayChange(key)) continue;
      auto it = after.find(key);
      if (it == after.end()) {
        ADD_FAILURE() << key << " was lost";
      } else if (!(*it->second == *value)) {
        ADD_FAILURE() << key << " was changed";
      }
    }
    for (const auto& [key, value] : after)
      if (m_before.count(key) == 0 && !mayChange(key)) ADD_FAILURE() << key << " appeared";
    // An expected key must really exist, so a case whose answer claims a write cannot pass when
    // nothing reached the table.
    for (const std::string& key : written) EXPECT_TRUE(after.count(key)) << key << " was not written";
    // The mirror holds exactly the server's table.
    EXPECT_TRUE(WaitUntil([&] {
      // Copied afresh on each try, because the mirror follows the server with a delay. Equal sizes
      // plus every server key found with an equal value rule out extra keys in the mirror as well.
      Table mirror = Snapshot(m_goodInst);
      if (mirror.size() != after.size()) return false;
      for (const auto& [key, value] : after) {
        auto it = mirror.find(key);
        if (it == mirror.end() || !(*it->second == *value)) return false;
      }
      return true;
    })) << "the good client's mirror differs from the server's table";
    // What this case wrote belongs to the baseline from here on. Without this, /arr/d, written by
    // one row, would be reported as having appeared in every row after it.
    m_before = std::move(after);
  }

  // Prints one table row per case to the test's output, with the answer as it came, so a run
  // leaves a readable record whether or not the checks pass.
  static void Report(const std::string& input, const std::string& answer) {
    std::printf("bad-input | %s | %s |\n", input.c_str(), answer.c_str());
  }

  // Used for the server's options and for the good client alike, so the two agree whichever value
  // a fixture sets.
  std::string m_token = kToken;  // empty: the server asks for none
  fs::path m_base;
  ZELTO_Inst m_serverInst = 0;
  ZELTO_Inst m_goodInst = 0;
  // Points to the object StartServer returned by reference; the fixture class does not delete it.
  // The same holds for the good client below.
  zelto::Server* m_server = nullptr;
  zelto::Client* m_good = nullptr;
  uint16_t m_port = 0;
  // The table as the last check left it, not as SetUp made it: each ExpectUndisturbed replaces it.
  Table m_before;
  int m_round = 0;
};

TEST_F(BadInputTest, MessagesAfterHelloGetTheirAnswer) {
  // The slash counts: 1 + 254 = 255 bytes, the longest key that is accepted, and 1 + 255 = 256,
  // the first that is refused.
  const std::string key255 = "/" + std::string(254, 'k');
  const std::string key256 = "/" + std::string(255, 'k');
  // One row is one frame and the full answer to it. Rows at a limit come in pairs, such as 256
  // elements against 257. The padded ping has 22 bytes before its blanks and 2 after, so 65537 -
  // 24 blanks make a frame of 65537 bytes, one over 64 KiB.
  struct Case {
    std::string input;  // for the report
    std::string frame;
    std::string answer;
    // The keys this row is meant to leave in the table. Left empty for a refused frame, so a key
    // that slips in is reported as having appeared.
    std::set<std::string> written = {};
    // Comes last because nearly all rows send text and leave it out. A row with another opcode has
    // to write an empty set of keys before it.
    uint8_t opcode = 1;
  } cases[] = {
      {"malformed JSON", R"({"type":"set",)", "error bad_json, open"},
      {"text that is not JSON", "not json", "error bad_json, open"},
      {"empty text frame", "", "error bad_json, open"},
      {"JSON array", "[1,2]", "error not_object, open"},
      {"empty JSON array", "[]", "error not_object, open"},
      {"JSON string", R"("hello")", "error not_object, open"},
      {"JSON null", "null", "error not_object, open"},
      {"unknown type", R"({"type":"frobnicate"})", "error unknown_type, open"},
      {"type not a string", R"({"type":5})", "error unknown_type, open"},
      {"second hello", TokenHello(), "error unknown_type, open"},
      {"second hello, without the token", Hello(""), "error unknown_type, open"},
      {"no type", R"({"id":1})", "error missing_field, open"},
      {"set without entries", R"({"type":"set"})", "error missing_field, open"},
      {"entries not an array", R"({"type":"set","entries":{}})", "error missing_field, open"},
      {"entry without key", Set(R"({"kind":"double","value":1})"), "error missing_field, open"},
      {"entry without kind", Set(R"({"key":"/x","value":1})"), "error missing_field, open"},
      {"entry without value", Set(R"({"key":"/x","kind":"double"})"), "error missing_field, open"},
      {"entry not an object", Set("5"), "error not_object, open"},
      {"kind unknown", Set(Entry("/x", "int", "1")), "error bad_kind, open"},
      {"kind a number", Set(R"({"key":"/x","kind":5,"value":1})"), "error bad_kind, open"},
      {"boolean given a string", Set(Entry("/x", "boolean", R"("yes")")), "error bad_value, open"},
      {"double given a numeric string", Set(Entry("/x", "double", R"("5")")), "error bad_value, open"},
      {"string given a number", Set(Entry("/x", "string", "5")), "error bad_value, open"},
      {"double given an array", Set(Entry("/x", "double", "[1]")), "error bad_value, open"},
      {"double[] given a number", Set(Entry("/x", "double[]", "1")), "error bad_value, open"},
      {"double[] with a numeric string", Set(Entry("/x", "double[]", R"([1,"2"])")), "error bad_value, open"},
      {"double[] with NaN as a raw token", Set(Entry("/x", "double[]", "[NaN]")), "error bad_json, open"},
      {"double[] with 1e999", Set(Entry("/x", "double[]", "[1e999]")), "error bad_json, open"},
      {"boolean[] with a number", Set(Entry("/x", "boolean[]", "[true,0]")), "error bad_value, open"},
      {"double[] of 257 elements", Set(Entry("/x", "double[]", "[" + Repeat("0,", 256) + "0]")),
       "error too_many_elements, open"},
      {"boolean[] nested 20000 deep",
       Set(Entry("/x", "boolean[]", std::string(20000, '[') + std::string(20000, ']'))),
       "error bad_value, open"},
      {"double[] of 256 elements",
       Set(Entry("/arr/d", "double[]", "[" + Repeat("\"NaN\",", 255) + "-0.5]"), R"(,"id":8)"),
       "ack 1/0, open",
       {"/arr/d"}},
      {"id a string", R"({"type":"ping","id":"x"})", "error bad_value, open"},
      {"id a fraction", R"({"type":"ping","id":1.5})", "error bad_value, open"},
      {"id above int64", R"({"type":"ping","id":9223372036854775808})", "error bad_value, open"},
      {"key a number", Set(R"({"key":5,"kind":"double","value":1})"), "error bad_key, open"},
      {"key not a path", Set(Entry("x", "double", "1")), "error bad_key, open"},
      {"key empty", Set(Entry("", "double", "1")), "error bad_key, open"},
      {"key with a control character", Set(Entry("/a\\u0001b", "double", "1")), "error bad_key, open"},
      {"key of 256 bytes", Set(Entry(key256, "double", "1")), "error bad_key, open"},
      {"key of 255 bytes", Set(Entry(key255, "double", "1"), R"(,"id":1)"), "ack 1/0, open", {key255}},
      {"string of 4097 bytes", Set(Entry("/s/long", "string", "\"" + std::string(4097, 'x') + "\"")),
       "error bad_value, open"},
      {"string of 4096 bytes",
       Set(Entry("/s/long", "string", "\"" + std::string(4096, 'x') + "\""), R"(,"id":2)"),
       "ack 1/0, open",
       {"/s/long"}},
      {"frame of 64 KiB + 1", R"({"type":"ping","pad":")" + std::string(65537 - 24, ' ') + "\"}",
       "error frame_too_large, close 1009"},
      {"binary frame", std::string("\x00\x01\x02", 3), "error binary_frame, open", {}, 2},
      {"unknown opcode 3", "x", "close 1002", {}, 3},
      {"text frame with ill-formed UTF-8", Set(Entry("/x", "string", "\"\xff\xfe\"")), "close 1007"},
      {"escaped lone surrogate", Set(Entry("/x", "string", R"("\ud800")")), "error bad_json, open"},
      {"257 entries",
       Set(Entries(257, [](size_t i) { return Entry("/many/" + std::to_string(i), "double", "1"); })),
       "error too_many_entries, open"},
      {"5000 empty entries", Set(Entries(5000, [](size_t) { return std::string("{}"); })),
       "error too_many_entries, open"},
      {"5000 entries (over the frame limit)",
       Set(Entries(5000, [](size_t i) { return Entry("/many/" + std::to_string(i), "double", "1"); })),
       "error frame_too_large, close 1009"},
      {"100000 '['", std::string(100000, '['), "error frame_too_large, close 1009"},
      {"65000 '[' (within the frame limit)", std::string(65000, '['), "error bad_json, open"},
      {"30000 nested arrays, balanced", std::string(30000, '[') + std::string(30000, ']'),
       "error not_object, open"},
      {"value nested 20000 deep",
       Set(Entry("/x", "double", std::string(20000, '[') + std::string(20000, ']'))),
       "error bad_value, open"},
      {"objects nested 10000 deep", Repeat(R"({"a":)", 10000) + "1" + std::string(10000, '}'),
       "error missing_field, open"},
      {"NaN as a raw token", Set(Entry("/x", "double", "NaN")), "error bad_json, open"},
      {"Infinity as a raw token", Set(Entry("/x", "double", "Infinity")), "error bad_json, open"},
      {"-Infinity as a raw token", Set(Entry("/x", "double", "-Infinity")), "error bad_json, open"},
      {"number that overflows a double (1e999)", Set(Entry("/d/huge", "double", "1e999")),
       "error bad_json, open"},
      {"duplicate member: type", R"({"type":"frobnicate","type":"ping","id":9})", "pong, open"},
      {"duplicate member: value (last one wins)",
       Set(R"({"key":"/dup/a","kind":"double","value":1,"value":2})", R"(,"id":4)"),
       "ack 1/0, open",
       {"/dup/a"}},
      {"duplicate member: key, the last under /ostrel/",
       Set(R"({"key":"/dup/b","key":"/ostrel/x","kind":"double","value":1})"), "error read_only, open"},
      {"same key twice in one set",
       Set(Entry("/dup/c", "double", "1") + "," + Entry("/dup/c", "double", "2"), R"(,"id":5)"),
       "ack 2/0, open",
       {"/dup/c"}},
      {"write under the read-only prefix", Set(Entry("/ostrel/driver_station/enabled", "boolean", "true")),
       "error read_only, open"},
      {"write of the read-only prefix itself", Set(Entry("/ostrel/", "boolean", "true")),
       "error bad_key, open"},
      {"look-alike of the view: '//' in front",
       Set(Entry("//ostrel/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: '//' inside",
       Set(Entry("/ostrel//driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: '/' at the end",
       Set(Entry("/ostrel/driver_station/enabled/", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: capital O", Set(Entry("/Ostrel/driver_station/enabled", "boolean", "true")),
       "error read_only, open"},
      {"look-alike of the view: all capitals",
       Set(Entry("/OSTREL/DRIVER_STATION/ENABLED", "boolean", "true")), "error read_only, open"},
      {"look-alike of the view: zero-width space",
       Set(Entry("/ostrel\\u200b/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: zero-width space as raw UTF-8",
       Set(Entry("/ostrel\xe2\x80\x8b/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: byte order mark",
       Set(Entry("/\\ufeffostrel/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: soft hyphen",
       Set(Entry("/os\\u00adtrel/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: word joiner",
       Set(Entry("/ostrel\\u2060/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: left-to-right mark",
       Set(Entry("/ostrel/driver_station/enabled\\u200e", "boolean", "true")), "error bad_key, open"},
      {"look-alike of the view: tag character",
       Set(Entry("/ostrel\\udb40\\udc01/driver_station/enabled", "boolean", "true")), "error bad_key, open"},
      {"key with a right-to-left override", Set(Entry("/sim/\\u202eelbane", "boolean", "true")),
       "error bad_key, open"},
      {"key with a C1 control (CSI)", Set(Entry("/sim/a\\u009b2Jb", "double", "1")), "error bad_key, open"},
      {"key with letters beyond ASCII",
       Set(Entry("/sim/h\\u00e9llo", "double", "1"), R"(,"id":7)"),
       "ack 1/0, open",
       {"/sim/h\xc3\xa9llo"}},
      {"good and bad entries together",
       Set(Entry("/mixed/ok", "double", "1") + "," + Entry("/ostrel/x", "double", "1") + "," +
               Entry("/mixed/bad", "boolean", "1"),
           R"(,"id":6)"),
       "error bad_value, error read_only, ack 1/2, open",
       {"/mixed/ok"}},
  };
  // Which limit answers depends on size. 5000 entries of "{}" take about 15 KB and fail on their
  // number; written out they take at least 43 bytes each, over 200 KB, and fail on the frame
  // limit, which also closes the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A new connection for each row, since some answers end with a close and a row must not
    // inherit the state the one before it left.
    auto ws = OpenRaw();
    ASSERT_TRUE(ws);
    const std::string answer = AnswerTo(*ws, c.frame, c.opcode);
    Report(c.input, answer);
    // Compares the order too. In the mixed row the badly typed third entry is reported before the
    // read-only second one, and the ack with its 1/2 comes after both errors.
    EXPECT_EQ(answer, c.answer);
    // Has to happen before the check: rows that end in "open" still hold their connection, and the
    // wait for a count of 1 would run out.
    ws.reset();
    ExpectUndisturbed(c.written);
  }
  // The ack does not tell which value won. /dup/a had the member value twice in one entry, 1 and
  // then 2; /dup/c came as two entries of one set, both counted as applied. In both the later
  // value must stand.
  EXPECT_TRUE(HasDouble(m_serverInst, "/dup/a", 2));
  EXPECT_TRUE(HasDouble(m_serverInst, "/dup/c", 2));
}

// A set into a table one entry short of its limit: the first new key takes
// the last place and the next is refused, while keys the table holds can
// still be written; each refusal names the key and the set it answers.
TEST_F(BadInputTest, NewKeysBeyondTheTableLimitAreRefusedWhileHeldKeysAreWritten) {
  ExpectGoodClientServed();  // the good client's keys are in before the table fills
  // The filling and the test itself go over one connection, so the second set is handled when the
  // first one has its ack.
  auto ws = OpenRaw();
  ASSERT_TRUE(ws);
  // Leaves one place free. If the table holds 9 keys, room is 64 - 1 - 9 = 54; after the filling
  // it holds 63. The result is below 64 in any case, so one set can carry it within the 256
  // entries allowed.
  const size_t room = kMaxTableEntries - 1 - Snapshot(m_serverInst).size();
  // The keys expected in the end: the new one that still fits and the held one that is
  // overwritten. The callback below adds the filling keys as it builds them.
  std::set<std::string> written = {"/full/new1", "/sim/DS_CONTROL/timing_hz"};
  const std::string fill = Entries(room, [&](size_t i) {
    written.insert("/fill/" + std::to_string(i));
    return Entry("/fill/" + std::to_string(i), "double", "0");
  });
  // All of them must be applied and none refused, otherwise the table would not be one short of
  // full and the next set would prove nothing.
  ASSERT_EQ(AnswerTo(*ws, Set(fill, R"(,"id":4)")), "ack " + std::to_string(room) + "/0, open");

  // Four entries, four outcomes: new1 takes the 64th place, new2 finds none, timing_hz needs none
  // because the table already holds it, and the last is under the read-only prefix.
  ASSERT_TRUE(ws->SendText(Set(Entry("/full/new1", "double", "1") + "," + Entry("/full/new2", "double", "1") +
                                   "," + Entry("/sim/DS_CONTROL/timing_hz", "double", "7") + "," +
                                   Entry("/ostrel/x", "double", "1"),
                               R"(,"id":5)")));
  std::string errors;
  json ack;
  // Reads up to the ack, which follows the errors of its set. Frames of other types, such as
  // updates, are passed over without a check.
  while (ack.is_null()) {
    auto f = ws->Read();
    ASSERT_TRUE(f && f->opcode == 1) << "no ack";
    json m = json::parse(f->payload);
    if (m["type"] == "error") {
      // The id ties each refusal to the set that caused it; the filling set had id 4.
      EXPECT_EQ(m["id"], 5) << m;
      errors += (errors.empty() ? "" : ", ") + m.value("code", "?") + " " + m.value("key", "?");
    } else if (m["type"] == "ack") {
      ack = m;
    }
  }
  Report("new keys beyond the table's entry limit", errors + ", " + ack.dump());
  EXPECT_EQ(errors, "table_full /full/new2, read_only /ostrel/x");
  // The whole object is compared: 2 applied and 2 refused add up to the 4 entries sent.
  EXPECT_EQ(ack, json::parse(R"({"type":"ack","id":5,"applied":2,"refused":2,"settled":[]})"));
  EXPECT_TRUE(HasDouble(m_serverInst, "/full/new1", 1));
  EXPECT_TRUE(HasDouble(m_serverInst, "/sim/DS_CONTROL/timing_hz", 7));
  ws.reset();
  ExpectUndisturbed(written);
}

TEST_F(BadInputTest, BadHellosAreRefusedAndClosed) {
  // The answer to a first frame. Wrong first frames end in close 1008, apart from the one over the
  // frame limit with its 1009. The opcode is the fourth member here, so the binary row gives it
  // straight after the answer.
  struct Case {
    std::string input;
    std::string frame;  // empty: send nothing at all
    std::string answer;
    uint8_t opcode = 1;
  } cases[] = {
      {"hello without a token", Hello(""), "error unauthorized, close 1008"},
      {"hello with a wrong token", Hello(R"(,"token":"wrong!")"), "error unauthorized, close 1008"},
      {"hello with a prefix of the token", Hello(R"(,"token":"s3cre")"), "error unauthorized, close 1008"},
      {"hello with the token and more", Hello(R"(,"token":"s3cretX")"), "error unauthorized, close 1008"},
      {"hello with a token that is a number", Hello(R"(,"token":123)"), "error unauthorized, close 1008"},
      {"hello with the token", TokenHello(), "snapshot, open"},
      {"hello with a 60000-byte name",
       Hello(R"(,"token":"s3cret","name":")" + std::string(60000, 'n') + "\""), "snapshot, open"},
      {"hello with a name over the frame limit",
       Hello(R"(,"token":"s3cret","name":")" + std::string(70000, 'n') + "\""),
       "error frame_too_large, close 1009"},
      {"hello with control characters in the name", Hello(R"(,"token":"s3cret","name":"\u001b[2J\r\n")"),
       "snapshot, open"},
      {"hello of version 2", R"({"type":"hello","version":2,"token":"s3cret"})",
       "error bad_version, close 1008"},
      {"hello without a version", R"({"type":"hello","token":"s3cret"})", "error bad_version, close 1008"},
      {"hello with a console that is not a boolean", Hello(R"(,"token":"s3cret","console":1)"),
       "error bad_value, close 1008"},
      {"ping instead of hello", Ping(1), "error not_hello, close 1008"},
      {"malformed JSON instead of hello", "{", "error not_hello, close 1008"},
      {"text that is not JSON instead of hello", "not json", "error not_hello, close 1008"},
      {"set instead of hello", Set(""), "error not_hello, close 1008"},
      {"binary frame instead of hello", "\x01", "error not_hello, close 1008", 2},
      {"nothing at all (hello timeout)", "", "close 1008"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Connects directly instead of through OpenRaw, which would send a good hello before the row's
    // own frame.
    auto ws = RawWebSocket::Connect(m_port);
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->status(), 101);
    // For the empty row nothing may be sent, not even the probe: a ping in place of a hello is
    // itself refused with not_hello, and the hello timeout would not be what closes the
    // connection.
    const std::string answer = c.frame.empty() ? Observe(*ws) : AnswerTo(*ws, c.frame, c.opcode);
    Report(c.input, answer);
    EXPECT_EQ(answer, c.answer);
    ws.reset();
    // No keys are named, so a refused hello and an accepted one alike must leave the table as it
    // was.
    ExpectUndisturbed();
  }
}

TEST_F(BadInputTest, ForeignOriginsAreRefusedAtTheUpgrade) {
  // The port is known only once the server runs, so the origins are put together here instead of
  // being literals.
  const std::string port = std::to_string(m_port);
  // An Origin has to match the Host in scheme, name and port. That alone is not enough: in the
  // last row both carry the same DNS name and the upgrade is still refused, while the address and
  // localhost pass.
  struct Case {
    std::string input;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"no Origin (not a browser)", {}, 101},
      {"Origin: the server itself", {"Origin: http://127.0.0.1:" + port}, 101},
      {"Origin: localhost, Host: localhost",
       {"Host: localhost:" + port, "Origin: http://localhost:" + port},
       101},
      {"Origin: a foreign site", {"Origin: http://evil.example"}, 403},
      {"Origin: null", {"Origin: null"}, 403},
      {"Origin: https with the server's address", {"Origin: https://127.0.0.1:" + port}, 403},
      {"Origin: the server's address, another port", {"Origin: http://127.0.0.1:1"}, 403},
      {"Origin: localhost, Host: 127.0.0.1", {"Origin: http://localhost:" + port}, 403},
      {"Origin: the address as a prefix of a name",
       {"Origin: http://127.0.0.1:" + port + ".evil.example"},
       403},
      {"Origin and Host: a DNS name (rebinding)",
       {"Host: rebind.evil.example:" + port, "Origin: http://rebind.evil.example:" + port},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ws = RawWebSocket::Connect(m_port, c.headers);
    ASSERT_TRUE(ws);
    Report(c.input, "HTTP " + std::to_string(ws->status()));
    // The decision falls in the HTTP answer: 403 means that no WebSocket was opened, so there is
    // no close code to look at.
    EXPECT_EQ(ws->status(), c.status);
    ws.reset();
    ExpectUndisturbed();
  }
}

// The status line's code of the answer to an upgrade request of /zelto whose
// Sec-WebSocket-Key lines are `keyLines` (RawWebSocket always sends a good
// one); 0 when there is none.
int UpgradeStatus(uint16_t port, const std::vector<std::string>& keyLines) {
  // Written on a bare socket so that the key lines go out exactly as given: none, two, or one that
  // is malformed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "GET /zelto HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  // One header line per element. An empty list therefore sends a request with no key at all, which
  // is something else than a key line with an empty value.
  for (const std::string& line : keyLines) request += line + "\r\n";
  request += "\r\n";
  std::string answer;
  // The request must leave in one piece, otherwise the answer stays empty and the result is 0.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that would
  // end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Stops at the first line end, because the status line is all that is needed; the headers
    // behind it may stay unread.
    while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 100 ms, so the loop gets back to its 5 s deadline even when the server
      // sends nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, size_t(n));
    }
  }
  ::close(fd);
  const size_t space = answer.find(' ');
  // For "HTTP/1.1 400 Bad Request" the space is at index 8 and atoi reads from index 9, stopping
  // after 400. The prefix test comes first, so an empty answer gives 0 without the position being
  // used.
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + space + 1) : 0;
}

TEST_F(BadInputTest, UpgradesWithoutOneProperWebSocketKeyGet400) {
  // A proper key is 16 bytes in base64: 22 characters and "==". Those 22 carry 132 bits, 4 more
  // than the 128 needed, and the spare ones must be zero. The letter Q (16, binary 010000) may
  // stand last; R (17, binary 010001) leaves a bit set and gets 400.
  struct Case {
    std::string input;
    std::vector<std::string> keyLines;
    int status;
  } cases[] = {
      {"a key as clients send it", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 101},
      {"a key of the nonce 01..10", {"sec-websocket-key: AQIDBAUGBwgJCgsMDQ4PEA=="}, 101},
      {"a key with blanks around it", {"Sec-WebSocket-Key:   /+/+/+/+/+/+/+/+/+/+/w==  "}, 101},
      {"no key", {}, 400},
      {"an empty key", {"Sec-WebSocket-Key: "}, 400},
      {"a key of 23 characters", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ="}, 400},
      {"a key of 25 characters", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==="}, 400},
      {"24 characters of 18 bytes (no padding)", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQAA"}, 400},
      {"24 characters of 17 bytes", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQA="}, 400},
      {"24 characters outside base64", {"Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!=="}, 400},
      {"the URL-safe alphabet", {"Sec-WebSocket-Key: -_-_-_-_-_-_-_-_-_-_-w=="}, 400},
      {"a blank inside", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBu 25jZQ=="}, 400},
      {"bits past the 16 bytes", {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR=="}, 400},
      {"two keys",
       {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA=="},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The socket is closed again inside the call, also after a 101, so the check below finds the
    // good client alone.
    const int status = UpgradeStatus(m_port, c.keyLines);
    Report("upgrade with " + c.input, "HTTP " + std::to_string(status));
    EXPECT_EQ(status, c.status);
    ExpectUndisturbed();
  }
}

TEST_F(BadInputTest, ConnectionsBeyondThePreTokenPoolTakeTheOldestPlacesAndTheCountStaysBounded) {
  // Upgraded but without hello, these fill the pre-token pool; the good
  // client holds a main slot.
  std::vector<std::unique_ptr<RawWebSocket>> held;
  // Runs from 1 to 5, one connection for each place in the pre-token pool. Together with the good
  // client that makes six.
  for (size_t i = 1; i < kMaxConnections; ++i) {
    held.push_back(RawWebSocket::Connect(m_port));
    ASSERT_TRUE(held.back());
    ASSERT_EQ(held.back()->status(), 101) << i;
  }
  // Newcomers are served in the places of the connections that waited
  // longest, which are dropped: the oldest first, never the good client.
  auto extra = RawWebSocket::Connect(m_port);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status(), 101);
  // A plain HTTP request needs a place in the same pool, so it pushes out a connection as the
  // WebSocket before it did: extra took the place of held[0], this one that of held[1].
  EXPECT_EQ(HttpRequest(m_port, "GET", "/").status, 200);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(held[i]->WaitForClose(5s), -1) << i;
  Report("more connections than the pre-token pool (WebSocket and HTTP)", "the oldest give way");
  EXPECT_LE(m_server->GetConnectionCount(), kMaxConnections);
  // Both evictions count as refusals, although the newcomers were served.
  EXPECT_EQ(m_server->GetRefusedCount(), 2u);
  ExpectGoodClientServed();  // it keeps its slot while the others are full
  // The connections are dropped before the check, which waits for the good client to be the only
  // one left.
  held.clear();
  extra.reset();
  ExpectUndisturbed();
  // With the pool empty again a connection gets in without pushing anyone out. It is a temporary,
  // gone at the end of the statement, so the next check finds one connection again.
  EXPECT_EQ(RawWebSocket::Connect(m_port)->status(), 101);
  ExpectUndisturbed();
}

TEST_F(BadInputTest, HttpRequestsOutsideTheWebRootOrNotGetAreRefused) {
  // Escapes are decoded once. "%2e%2e" becomes ".." and gets 400, while "%252e%252e" becomes the
  // literal text "%2e%2e", an ordinary name that does not exist, and gets 404. "/etc/passwd" is
  // looked up below the web root, hence 404 too.
  struct Case {
    std::string method;
    std::string target;
    int status;  // 0: the connection is closed without an answer
    std::vector<std::string> headers = {};
  } cases[] = {
      {"GET", "/", 200},
      {"HEAD", "/index.html", 200},
      {"GET", "/../secret.txt", 400},
      {"GET", "/web/../../secret.txt", 400},
      {"GET", "/%2e%2e/secret.txt", 400},
      {"GET", "/%2E%2e/secret.txt", 400},
      {"GET", "/.%2e/secret.txt", 400},
      {"GET", "/%2e", 400},
      {"GET", "/%252e%252e/secret.txt", 404},
      {"GET", "/%2e%2e%2fsecret.txt", 400},
      {"GET", "/..%5csecret.txt", 400},
      {"GET", "/..\\secret.txt", 400},
      {"GET", "/\\..\\secret.txt", 400},
      {"GET", "/etc/passwd", 404},
      {"GET", "//etc/passwd", 404},
      {"GET", "http://127.0.0.1/etc/passwd", 400},
      {"GET", "*", 400},
      {"GET", "/index.html%00.txt", 400},
      {"GET", "/%zz", 400},
      {"GET", "/.hidden", 404},
      {"GET", "/link.txt", 403},  // a symbolic link out of the root
      {"GET", "/zelto", 426},
      {"POST", "/", 405},
      {"PUT", "/index.html", 405},
      {"DELETE", "/index.html", 405},
      {"OPTIONS", "*", 405},
      {"TRACE", "/", 405},
      {"PATCH", "/", 405},
      {"FROB", "/", 405},
      {"GET", "/", 0, {"X-Big: " + std::string(20000, 'h')}},  // over the 16 KiB header limit
      {"POST", "/", 0, {"Content-Length: 100000"}},            // over the 16 KiB body limit
  };
  for (const auto& c : cases) {
    // The label takes just the first 16 characters of a header, since one of them is 20000 bytes
    // long.
    const std::string input =
        c.method + " " + c.target + (c.headers.empty() ? "" : " (" + c.headers[0].substr(0, 16) + "...)");
    SCOPED_TRACE(input);
    HttpResult r = HttpRequest(m_port, c.method, c.target, c.headers);
    Report(input, r.status == 0 ? "closed, no answer" : "HTTP " + std::to_string(r.status));
    EXPECT_EQ(r.status, c.status);
    // Checked whatever the status is. The word is the content of the file outside the root and
    // part of its name, so an error page that repeats the requested path would fail here too.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    ExpectUndisturbed();
  }
}

TEST_F(BadInputTest, ClientThatNeverReadsIsClosedWhileUpdatesFlow) {
  // The small receive buffer makes the connection back up after little data instead of hiding the
  // missing reads behind a large kernel buffer.
  auto silent = RawWebSocket::Connect(m_port, {}, /*receiveBuffer=*/4096);
  ASSERT_TRUE(silent && silent->status() == 101);
  ASSERT_TRUE(silent->SendText(TokenHello()));  // and never reads
  // The connection has to be counted before the loop starts, because the loop runs only while the
  // count is 2 and would otherwise end at once.
  ASSERT_TRUE(WaitUntil([&] { return m_server->GetConnectionCount() == 2; }));

  const std::string big(4000, 'x');
  std::set<std::string> written;
  // The loop has three ways out: the client is closed, which is the expected one, or the rounds or
  // the time run out. The assertion after it tells them apart.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int round = 0;
  // Each round waits until the good client has it, so only the other falls
  // behind.
  while (m_server->GetConnectionCount() == 2 && round < 5000 && std::chrono::steady_clock::now() < deadline) {
    // 16 values of a little over 4000 bytes make about 64 KB a round, sixteen times the receive
    // buffer asked for above.
    for (int k = 0; k < 16; ++k) {
      written.insert("/flood/" + std::to_string(k));
      Put(m_serverInst, "/flood/" + std::to_string(k), Value::MakeString(big + std::to_string(round)));
    }
    zelto::Flush(m_serverInst);
    // The text ends in the round number, so the value of an earlier round does not satisfy the
    // wait. The key looked at is the last one written in the round.
    ASSERT_TRUE(WaitUntil([&] {
      auto v = Get(m_goodInst, "/flood/15");
      return v && v->GetString() == big + std::to_string(round);
    })) << "round "
        << round;
    ++round;
  }
  ASSERT_EQ(m_server->GetConnectionCount(), 1u) << "the client that does not read was never closed";
  // Torn down: what was in the socket, then the end of the stream, no close frame.
  std::string answer;
  // What was sent before the teardown may still come out of the socket, so ordinary frames are
  // read and dropped until a close frame or the end sets the answer.
  for (int frames = 0; frames < 200000 && answer.empty(); ++frames) {
    auto f = silent->Read(5s);
    if (!f)
      answer = "dropped (socket torn down)";
    else if (f->opcode == 8)
      answer = "close " + std::to_string(f->closeCode());
  }
  Report("client that never reads while updates flow", answer);
  // A client that does not take its data could not be given a close frame behind it either, so the
  // stream has to end without one.
  EXPECT_EQ(answer, "dropped (socket torn down)");
  ExpectUndisturbed(written);
}

}  // namespace
}  // namespace nettest

namespace nettest {
namespace {

constexpr char kChannelProtocol[] = "Sec-WebSocket-Protocol: foxglove.websocket.v1";

// A client of the channel protocol: the server asks for no token, as that
// protocol cannot carry one.
class ChannelBadInputTest : public BadInputTest {
 protected:
  // Runs before SetUp, which then starts the server without a token and the good client without
  // one as well. Done in SetUp after the base class, it would come too late.
  ChannelBadInputTest() { m_token.clear(); }

  // A raw connection that has been told the channels, or null.
  std::unique_ptr<RawWebSocket> OpenChannels() {
    // This protocol is asked for by its header on the path "/", not on /zelto. The 0 stands where
    // other tests pass a receive buffer size.
    auto ws = RawWebSocket::Connect(m_port, {kChannelProtocol}, 0, "/");
    if (!ws || ws->status() != 101) {
      ADD_FAILURE() << "no upgrade: " << (ws ? ws->status() : 0);
      return nullptr;
    }
    // Waits until the server has listed its channels, so that a row which subscribes to channel 1
    // or 2 names one already announced on this connection.
    if (!ws->ReadTextContaining("\"op\":\"advertise\"")) {
      ADD_FAILURE() << "no advertise";
      return nullptr;
    }
    return ws;
  }

  // What the server sends until a getParameters probe is answered, in
  // words: "error bad_key" (a status of level 2 and the code it names),
  // "values 1" (parameterValues of another request, with its count),
  // "message" (a binary message), "open", "close 1009", "dropped".
  static std::string Observe(RawWebSocket& ws) {
    // Inside this fixture the name hides the free function, so AnswerTo below and the tests of
    // this class get this version. It follows the same plan, reading until the probe's answer, a
    // close or the deadline, but in the words of the channel protocol.
    std::vector<std::string> parts;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int frames = 0; frames < 10000; ++frames) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = left.count() > 0 ? ws.Read(left) : std::nullopt;
      if (!f) {
        parts.push_back(std::chrono::steady_clock::now() >= deadline ? "no answer" : "dropped");
        break;
      }
      if (f->opcode == 8) {
        ws.AnswerClose(*f);
        parts.push_back("close " + std::to_string(f->closeCode()));
        break;
      }
      if (f->opcode == 2) {
        // Binary frames carry channel data here. Just the fact that one came is noted, since its
        // content depends on the channel.
        parts.push_back("message");
        continue;
      }
      if (f->opcode != 1) continue;
      json m = json::parse(f->payload, nullptr, false);
      const std::string op = m.is_object() ? m.value("op", "?") : "not json";
      // Channels come and go as keys do, also through the good client's writes, so these two are
      // left out to keep the answer independent of timing.
      if (op == "advertise" || op == "unadvertise") continue;
      // Only the answer to the probe ends the loop. One to the row's own request has another id,
      // such as "s" or "g", and is noted with its count instead.
      if (op == "parameterValues" && m.value("id", "") == "probe") {
        parts.push_back("open");
        break;
      }
      if (op == "parameterValues") {
        parts.push_back("values " + std::to_string(m["parameters"].size()));
      } else if (op == "status") {
        const std::string text = m.value("message", "");
        const size_t end = text.find_first_of(" :");
        // A code is a first word with an underscore in it. In "bad_key: ..." the word ends at 7
        // and the underscore is at 3, so " bad_key" is added. Where the first word has none, or no
        // blank or colon follows, the entry stays a bare "error" or "info".
        const std::string code =
            end != std::string::npos && text.find('_') < end ? " " + text.substr(0, end) : "";
        parts.push_back((m.value("level", -1) == 2 ? "error" : "info") + code);
      } else {
        parts.push_back(op);
      }
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
  }

  static std::string AnswerTo(RawWebSocket& ws, const std::string& payload, uint8_t opcode = 1) {
    if (!ws.SendFrame(opcode, payload)) return "send failed";
    // Asks for a key seeded in SetUp, as this protocol has no ping message of its own in these
    // tests. The send may fail once the server has closed; Observe then reports how the connection
    // ended.
    ws.SendText(R"({"op":"getParameters","parameterNames":["/sim/DS_CONTROL/timing_hz"],"id":"probe"})");
    return Observe(ws);
  }
};

// An id is sent unless the caller takes it away, because it makes the server answer with the
// values it set. The row that passes an empty extra expects silence and then "open", yet its key
// must be written.
std::string SetParameters(const std::string& parameters, const std::string& extra = R"(,"id":"s")") {
  return R"({"op":"setParameters","parameters":[)" + parameters + "]" + extra + "}";
}

// As with Entry, the value goes in raw and a string brings its own quotes. The extra text carries
// an optional type member with its leading comma.
std::string Parameter(const std::string& name, const std::string& value, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","value":)" + value + extra + "}";
}

// That protocol has no way to present a token, so no client of it gets in
// where one is asked for; our own clients still do.
TEST_F(BadInputTest, ChannelUpgradesAreRefusedWhenTheServerAsksForAToken) {
  auto ws = RawWebSocket::Connect(m_port, {kChannelProtocol}, 0, "/");
  ASSERT_TRUE(ws);
  // Refused in the HTTP answer already. A wrong token on /zelto is let through the upgrade first
  // and turned away at its hello.
  EXPECT_EQ(ws->status(), 403);
  Report("channel protocol upgrade with a token set", "403");
  ws.reset();
  ExpectUndisturbed();
}

TEST_F(ChannelBadInputTest, RequestsGetTheirAnswerAndTheConnectionGoesOn) {
  // A fault in the request itself gives a bare error; one in a single parameter gives its code and
  // then the values that were set. The row with a taken subscription id shows a partial success:
  // the first use of id 7 stands and delivers its message, the second gets the error.
  struct Case {
    std::string input;
    std::string frame;
    // "values" counts the parameters that were set, so three of which one is good end in "values
    // 1", while a request with 257 is turned down whole and has no values at all.
    std::string answer;
    std::set<std::string> written = {};
    uint8_t opcode = 1;
  } cases[] = {
      {"malformed JSON", R"({"op":"subscribe",)", "error, open"},
      {"text that is not JSON", "not json", "error, open"},
      {"empty text frame", "", "error, open"},
      {"JSON array", "[1,2]", "error, open"},
      {"no op", R"({"id":"x"})", "error, open"},
      {"op not a string", R"({"op":5})", "error, open"},
      {"unknown op", R"({"op":"frobnicate"})", "error, open"},
      {"op this server does not offer", R"({"op":"advertise","channels":[]})", "error, open"},
      {"subscribe without subscriptions", R"({"op":"subscribe"})", "error, open"},
      {"subscription id negative", R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]})",
       "error, open"},
      {"subscription id past 32 bits",
       R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":1}]})", "error, open"},
      {"subscription id a fraction", R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":1}]})",
       "error, open"},
      {"subscription to no channel", R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":99999}]})",
       "error, open"},
      {"subscription id taken",
       R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":1},{"id":7,"channelId":2}]})",
       "error, message, open"},
      {"unsubscribe of an unknown id", R"({"op":"unsubscribe","subscriptionIds":[12345]})", "open"},
      {"unsubscribe ids not numbers", R"({"op":"unsubscribe","subscriptionIds":["a"]})", "error, open"},
      {"getParameters names not an array", R"({"op":"getParameters","parameterNames":"x"})", "error, open"},
      {"getParameters id a number", R"({"op":"getParameters","parameterNames":[],"id":5})", "error, open"},
      {"getParameters of a read-only key",
       R"({"op":"getParameters","parameterNames":["/ostrel/driver_station/enabled"],"id":"g"})",
       "values 0, open"},
      {"setParameters without parameters", R"({"op":"setParameters"})", "error, open"},
      {"parameter not an object", SetParameters("5"), "error not_object, values 0, open"},
      {"parameter without a name", SetParameters(R"({"value":1})"), "error missing_field, values 0, open"},
      {"parameter without a value", SetParameters(R"({"name":"/x"})"), "error missing_field, values 0, open"},
      {"parameter name a number", SetParameters(R"({"name":5,"value":1})"), "error bad_key, values 0, open"},
      {"parameter name not a path", SetParameters(Parameter("x", "1")), "error bad_key, values 0, open"},
      {"parameter name with '//'", SetParameters(Parameter("/a//b", "1")), "error bad_key, values 0, open"},
      {"parameter name with a zero-width space", SetParameters(Parameter("/ostrel\\u200b/x", "1")),
       "error bad_key, values 0, open"},
      {"parameter under the read-only prefix",
       SetParameters(Parameter("/ostrel/driver_station/enabled", "true")), "error read_only, values 0, open"},
      {"parameter under the read-only prefix in capitals", SetParameters(Parameter("/OSTREL/x", "true")),
       "error read_only, values 0, open"},
      {"parameter value an object", SetParameters(Parameter("/x", R"({"a":1})")),
       "error bad_value, values 0, open"},
      {"parameter value null", SetParameters(Parameter("/x", "null")), "error bad_value, values 0, open"},
      {"parameter of type byte_array", SetParameters(Parameter("/x", R"("AAE=")", R"(,"type":"byte_array")")),
       "error bad_value, values 0, open"},
      {"parameter float64 given a string", SetParameters(Parameter("/x", R"("5")", R"(,"type":"float64")")),
       "error bad_value, values 0, open"},
      {"parameter array of mixed kinds", SetParameters(Parameter("/x", "[true,1]")),
       "error bad_value, values 0, open"},
      {"parameter array of 257 elements", SetParameters(Parameter("/x", "[" + Repeat("0,", 256) + "0]")),
       "error too_many_elements, values 0, open"},
      {"parameter string of 4097 bytes", SetParameters(Parameter("/x", "\"" + std::string(4097, 'x') + "\"")),
       "error bad_value, values 0, open"},
      {"parameter nested 20000 deep",
       SetParameters(Parameter("/x", std::string(20000, '[') + std::string(20000, ']'))),
       "error bad_value, values 0, open"},
      {"257 parameters",
       SetParameters(Entries(257, [](size_t i) { return Parameter("/many/" + std::to_string(i), "1"); })),
       "error, open"},
      {"parameters good and bad together",
       SetParameters(Parameter("/chan/ok", "[1.5,\"NaN\"]") + "," + Parameter("/ostrel/x", "1") + "," +
                     Parameter("/chan/bad", "{}")),
       "error bad_value, error read_only, values 1, open",
       {"/chan/ok"}},
      {"parameter set without id",
       SetParameters(Parameter("/chan/quiet", "true"), ""),
       "open",
       {"/chan/quiet"}},
      {"frame of 64 KiB + 1", R"({"op":"x","pad":")" + std::string(65537 - 18, ' ') + "\"}",
       "error, close 1009"},
      {"binary frame (no client publishing here)",
       std::string("\x01\x01\x00\x00\x00", 5),
       "error, open",
       {},
       2},
      {"unknown opcode 3", "x", "close 1002", {}, 3},
      {"text frame with ill-formed UTF-8", SetParameters(Parameter("/x", "\"\xff\xfe\"")), "close 1007"},
      {"65000 '['", std::string(65000, '['), "error, open"},
      {"objects nested 10000 deep", Repeat(R"({"a":)", 10000) + "1" + std::string(10000, '}'), "error, open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ws = OpenChannels();
    ASSERT_TRUE(ws);
    // Resolves to the fixture's own AnswerTo, whose probe is a getParameters request. The free
    // function would send a ping that this protocol does not answer with the expected pong.
    const std::string answer = AnswerTo(*ws, c.frame, c.opcode);
    Report("channels: " + c.input, answer);
    EXPECT_EQ(answer, c.answer);
    ws.reset();
    // A refused request must leave the table alone here too, and the good client goes on using the
    // other protocol on the same server.
    ExpectUndisturbed(c.written);
  }
}

// A viewer subscribed to every key that stops reading holds no more than
// the latest value of each, and is closed (its pings go unanswered, or its
// socket stays full) while everyone else is served.
TEST_F(ChannelBadInputTest, SubscriberThatNeverReadsIsClosedWhileUpdatesFlow) {
  const std::string big(4000, 'x');
  std::set<std::string> written;
  // The keys are written before the viewer connects, so that their channels exist when the server
  // lists them.
  for (int k = 0; k < 16; ++k) {
    written.insert("/flood/" + std::to_string(k));
    Put(m_serverInst, "/flood/" + std::to_string(k), Value::MakeString(big));
  }
  zelto::Flush(m_serverInst);
  auto silent = RawWebSocket::Connect(m_port, {kChannelProtocol}, /*receiveBuffer=*/4096, "/");
  ASSERT_TRUE(silent && silent->status() == 101);
  // Channel ids are the server's choice and are taken from its lists; the subscription ids are the
  // client's and come from the array's length, which gives 0 to 15.
  json subscriptions = json::array();
  // The channels may be spread over several frames, so it collects until all 16 are there. The cap
  // of 100 frames ends the search if some do not turn up, and the assertion below then fails.
  for (int frames = 0; frames < 100 && subscriptions.size() < 16; ++frames) {
    auto f = silent->Read(5s);
    ASSERT_TRUE(f);
    json m = json::parse(f->payload, nullptr, false);
    if (!m.is_object() || m.value("op", "") != "advertise") continue;
    for (const auto& c : m["channels"])
      if (c["topic"].get<std::string>().rfind("/flood/", 0) == 0)
        subscriptions.push_back({{"id", subscriptions.size()}, {"channelId", c["id"]}});
  }
  // With fewer subscriptions the flood would put less on the connection than the test means it to,
  // so it does not go on.
  ASSERT_EQ(subscriptions.size(), 16u);
  ASSERT_TRUE(silent->SendText(
      json{{"op", "subscribe"}, {"subscriptions", subscriptions}}.dump()));  // and never reads
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // No wait for a count of 2 is needed first, unlike in the test without channels: the viewer has
  // already received its channel list and so is connected.
  for (int round = 0; m_server->GetConnectionCount() == 2 && std::chrono::steady_clock::now() < deadline;
       ++round) {
    for (int k = 0; k < 16; ++k)
      Put(m_serverInst, "/flood/" + std::to_string(k), Value::MakeString(big + std::to_string(round)));
    zelto::Flush(m_serverInst);
    // The good client must have the round before the next one starts. That keeps it from falling
    // behind as well and shows that the stuck viewer does not hold it up.
    ASSERT_TRUE(WaitUntil([&] {
      auto v = Get(m_goodInst, "/flood/15");
      return v && v->GetString() == big + std::to_string(round);
    })) << "round "
        << round;
  }
  ASSERT_EQ(m_server->GetConnectionCount(), 1u) << "the subscriber that does not read was never closed";
  Report("channels: subscriber that never reads while updates flow", "closed");
  silent.reset();
  // The flood keys count as written by this test. The check also confirms that the viewer's slot
  // is free and that the good client's mirror matches the table after the flood.
  ExpectUndisturbed(written);
}

}  // namespace
}  // namespace nettest
