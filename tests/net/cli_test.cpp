// Tests of the `zelto` command-line client against an in-process server.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "drivora/version.h"
#include "net/NetFixture.h"
#include "support/Subprocess.h"

namespace nettest {
namespace {

using testing_support::RunToExit;
using testing_support::Subprocess;
using zelto::Value;

// The path comes from a build-time macro, so the tests run the binary of this build and never one
// found on PATH. Shell scripts further down put it between single quotes, so the directory must
// not hold a single quote itself.
const std::string kZelto = std::string(DRIVORA_BIN_DIR) + "/zelto";

// What one finished run left behind. The tests pin down the meaning of the status: 0 is success, 1
// a missing entry, 2 bad usage or an unusable file, 3 a refusal or no connection, 4 a value that
// settled on another, 5 a timeout, and 130 an interrupted play.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Gives each test its own instance with four known entries behind a running server. Tests drive
// the client as a separate process and then look at the same table directly through m_inst, so a
// result is checked on the server's side and not just by what the client printed.
class CliTest : public NetFixture {
 protected:
  void SetUp() override {
    // The entries are put in before the server starts, so the first client to connect already
    // finds all four. Tests compare whole listings with these keys and values, so an entry added
    // here changes the expected output of several of them and the line count that the recording
    // test waits for.
    m_inst = NewInstance();
    Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(50));
    Put(m_inst, "/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(false));
    Put(m_inst, "/sim/name", Value::MakeString("two words"));
    Put(m_inst, "/ostrel/driver_station/enabled", Value::MakeBoolean(false));
    zelto::ServerOptions options;
    // This binds clients only: a `set` below this prefix ends with status 3, while tests still
    // change the same entry with Put on m_inst.
    options.readOnlyPrefixes = {"/ostrel/"};
    m_port = StartServer(m_inst, options).GetPort();
  }

  // Puts the server option ahead of the caller's words. The caller's first word therefore lands at
  // index 3, after the program, `--server` and the URL, and code that picks words out of the
  // finished vector for its messages counts on that.
  std::vector<std::string> Args(std::vector<std::string> rest) const {
    std::vector<std::string> argv{kZelto, "--server", Url(m_port)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  // A port a server just gave up: connecting to it is refused. Picked by the
  // system, so that tests running side by side never fight over one.
  uint16_t PortNobodyListensOn() {
    zelto::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    zelto::Server s(NewInstance(), options);
    // The port is read before `s` is destroyed on return, and that destruction is what frees it. A
    // failed start gives 0, which is no usable port, so callers assert on it before they build a
    // URL from the result.
    return s.Start(nullptr) ? s.GetPort() : 0;
  }

  // Blocks until the program exits, so it suits commands that end by themselves. A watch or a
  // recording that needs a signal or a change on the server in order to end is run through
  // Subprocess instead. The status is returned unchecked, since many callers expect a failure.
  static Result Exec(const std::vector<std::string>& argv) {
    Result r{};
    r.status = RunToExit(argv, &r.out, &r.err);
    return r;
  }

  ZELTO_Inst m_inst = 0;
  uint16_t m_port = 0;
};

// Compares the whole output, which fixes the order as well as the format. Entries come sorted by
// key in byte order: "/sim/DS_CONTROL/..." is ahead of "/sim/name" because capital letters sort
// before small ones.
TEST_F(CliTest, LsPrintsEntriesUnderAPrefix) {
  Result all = Exec(Args({"ls"}));
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "/ostrel/driver_station/enabled boolean false\n"
            "/sim/DS_CONTROL/mode/enabled? boolean false\n"
            "/sim/DS_CONTROL/timing_hz double 50.0\n"
            "/sim/name string \"two words\"\n");
  // With --json each entry is an object on a line of its own, so the output is parsed line by line
  // and not as one document. The option stands after the subcommand here and before it in other
  // tests; both places must work.
  Result some = Exec(Args({"ls", "/sim/DS_CONTROL/", "--json"}));
  EXPECT_EQ(some.status, 0) << some.err;
  std::istringstream lines(some.out);
  std::string line;
  std::vector<nlohmann::json> objects;
  while (std::getline(lines, line)) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 2u);
  // Comparing parsed objects leaves member order and spacing free. The index is 1 because
  // "mode/enabled?" sorts before "timing_hz".
  EXPECT_EQ(objects[1],
            nlohmann::json::parse(R"({"key":"/sim/DS_CONTROL/timing_hz","kind":"double","value":50.0})"));
}

TEST_F(CliTest, GetPrintsOneEntryOrExitsOne) {
  Result hit = Exec(Args({"get", "/sim/DS_CONTROL/timing_hz"}));
  EXPECT_EQ(hit.status, 0) << hit.err;
  EXPECT_EQ(hit.out, "/sim/DS_CONTROL/timing_hz double 50.0\n");
  // A miss leaves standard output empty and puts the reason on standard error, so a script that
  // captures the output never takes a message for an entry.
  Result miss = Exec(Args({"get", "/sim/nothing"}));
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(miss.out, "");
  EXPECT_NE(miss.err.find("no such entry"), std::string::npos);
}

// The table is read right after the client exits, with no waiting. That passes only if the client
// stays until the server has taken the write, so a client that sent its message and left at once
// would fail here.
TEST_F(CliTest, SetWritesThroughToTheServerBeforeExiting) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
    // The cases run in order on one table, and some lean on earlier ones. "[]" says nothing about
    // its element type, so it works without --kind only because the case before it made /sim/arr a
    // double[]. Moving or removing a case can break its successors.
    std::shared_ptr<Value> want;
  } cases[] = {
      {{"set", "/sim/DS_CONTROL/mode/enabled?", "true"},
       "/sim/DS_CONTROL/mode/enabled?",
       Value::MakeBoolean(true)},
      {{"set", "/sim/DS_CONTROL/timing_hz", "0.1"}, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(0.1)},
      {{"set", "/sim/DS_CONTROL/timing_hz", "--", "-2.5"},
       "/sim/DS_CONTROL/timing_hz",
       Value::MakeDouble(-2.5)},
      {{"set", "/sim/DS_CONTROL/timing_hz", "Infinity"},
       "/sim/DS_CONTROL/timing_hz",
       Value::MakeDouble(std::numeric_limits<double>::infinity())},
      {{"set", "/sim/new", "hello there", "--kind", "string"}, "/sim/new", Value::MakeString("hello there")},
      {{"set", "--kind", "double", "/sim/name", "3"}, "/sim/name", Value::MakeDouble(3)},  // kind changes
      {{"set", "/sim/arr", R"([0.5, -0.0, "NaN"])", "--kind", "double[]"},
       "/sim/arr",
       Value::MakeDoubleArray({0.5, -0.0, std::nan("")})},
      {{"set", "/sim/arr", "[]"}, "/sim/arr", Value::MakeDoubleArray({})},  // its kind kept
      {{"set", "/sim/flags", "[true, false]", "--kind", "boolean[]"},
       "/sim/flags",
       Value::MakeBooleanArray({1, 0})},
  };
  for (const auto& c : cases) {
    Result r = Exec(Args(c.args));
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    auto got = Get(m_inst, c.key);
    ASSERT_TRUE(got) << c.key;
    // For the array holding NaN this needs Value's own comparison to count two NaNs as equal,
    // which plain doubles never are.
    EXPECT_TRUE(*got == *c.want) << c.args[2];
  }
  // No --kind is given, so the entry must still be a double[] after having been emptied. JSON has
  // no literal for infinities, which is why they travel as strings inside the array, and the
  // integer 1 comes back as 1.0 because the elements are doubles.
  ASSERT_EQ(Exec(Args({"set", "/sim/arr", R"([1, "-Infinity"])"})).status, 0);
  EXPECT_EQ(Exec(Args({"get", "/sim/arr"})).out, "/sim/arr double[] [1.0,\"-Infinity\"]\n");
  EXPECT_EQ(Exec(Args({"get", "/sim/flags"})).out, "/sim/flags boolean[] [true,false]\n");
}

// A leading dash makes a value look like an option to a command-line parser. The cases put such
// values before, between and after real options, with and without "--", and check that each ends
// up in the table as a value.
TEST_F(CliTest, ValuesThatLookLikeNumbersOrOptionsAreValues) {
  const std::string rate = "/sim/DS_CONTROL/timing_hz";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::string> args;
    const char* key;
    std::shared_ptr<Value> want;
  } cases[] = {
      {{"set", rate, "-1"}, rate.c_str(), Value::MakeDouble(-1)},
      {{"set", rate, "-0.5"}, rate.c_str(), Value::MakeDouble(-0.5)},
      {{"set", rate, "-1e3"}, rate.c_str(), Value::MakeDouble(-1000)},
      {{"set", rate, "-.25"}, rate.c_str(), Value::MakeDouble(-0.25)},
      {{"set", rate, "-Infinity"}, rate.c_str(), Value::MakeDouble(-inf)},
      {{"set", rate, "-Infinity", "--kind", "double"}, rate.c_str(), Value::MakeDouble(-inf)},
      {{"set", "--kind", "double", "/sim/y", "-2", rate, "-3"}, rate.c_str(), Value::MakeDouble(-3)},
      {{"set", "/sim/y", "-7", "--kind=double", "--json"}, "/sim/y", Value::MakeDouble(-7)},
      {{"set", "--", rate, "-Infinity"}, rate.c_str(), Value::MakeDouble(-inf)},
      {{"set", rate, "--", "-2.5"}, rate.c_str(), Value::MakeDouble(-2.5)},
      // A string entry takes the text as written.
      {{"set", "/sim/name", "-1"}, "/sim/name", Value::MakeString("-1")},
      {{"set", "/sim/name", "-Infinity"}, "/sim/name", Value::MakeString("-Infinity")},
      {{"set", "/sim/name", "[a, b]"}, "/sim/name", Value::MakeString("[a, b]")},
      {{"set", "/sim/name", "--", "--kind"}, "/sim/name", Value::MakeString("--kind")},
  };
  for (const Case& c : cases) {
    // The key stands at a different index from case to case, so the failure message shows the
    // whole command instead of one word.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Result r = Exec(Args(c.args));
    EXPECT_EQ(r.status, 0) << joined << ": " << r.err;
    auto got = Get(m_inst, c.key);
    ASSERT_TRUE(got) << joined;
    EXPECT_TRUE(*got == *c.want) << joined;
  }
  // Spellings a number parser takes but a value is not written in: refused
  // as values, with the reason, not as unknown options.
  for (const char* bad : {"-inf", "-nan", "-1e3x"}) {
    Result r = Exec(Args({"set", rate, bad}));
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find(std::string("bad double value \"") + bad + "\""), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, KeysAndStringsReachTheTerminalEscaped) {
  // Written in the server's own instance, which the server does not check; a
  // string may hold the same from any client. Right-to-left override, ESC,
  // C1 CSI, zero-width space, a backslash and a tag character; in the string
  // also BEL, a bidi isolate, DEL and C1 NEL.
  const std::string key = "/sim/spoof\xe2\x80\xae\x1b[2J\xc2\x9b\xe2\x80\x8b\\end\xf3\xa0\x80\x81";
  // The literal is split before the "b" on purpose. A \x escape takes as many hex digits as follow
  // it, so "\xa6b" in one literal would be read as a single escape that does not fit in a byte.
  const std::string text =
      "a\x1b]0;title\x07\xe2\x81\xa6"
      "b\x7f\xc2\x85\xf3\xa0\x80\x81";
  Put(m_inst, key, Value::MakeString(text));
  // Works whether char is signed or not: a byte of 0x80 or above is negative when signed and
  // caught by the first comparison, or large when unsigned and caught by the second. Newlines pass
  // because they separate the lines of output.
  auto printableAscii = [](const std::string& out) {
    for (char c : out)
      if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
    return true;
  };
  const std::string line = R"(/sim/spoof\u202e\u001b[2J\u009b\u200b\\end\U000e0001 string )"
                           R"("a\u001b]0;title\u0007\u2066b\u007f\u0085\udb40\udc01")"
                           "\n";
  Result ls = Exec(Args({"ls", "/sim/spoof"}));
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, line);
  Result get = Exec(Args({"get", key}));
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, line);

  // JSON output: escapes too, and it still reads back to the same key and text.
  Result json = Exec(Args({"--json", "ls", "/sim/spoof"}));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(printableAscii(json.out)) << json.out;
  // The last argument turns off exceptions: text that is not JSON gives a discarded value, and the
  // assertion below then fails with the output shown instead of the test ending in an exception.
  auto entry = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(entry.is_object()) << json.out;
  EXPECT_EQ(entry["key"], key);
  EXPECT_EQ(entry["value"], text);

  // Messages naming a key.
  Result miss = Exec(Args({"get", "/sim/none\x1b[2J\xe2\x80\xae"}));
  EXPECT_EQ(miss.status, 1);
  EXPECT_TRUE(printableAscii(miss.err)) << miss.err;
  // This key came from the command line and is not in the table, so the escaping must also cover
  // text the client merely repeats in its own messages.
  EXPECT_NE(miss.err.find(R"(/sim/none\u001b[2J\u202e)"), std::string::npos) << miss.err;
}

// Covers mistakes in the command line itself, malformed values and keys, and files that cannot be
// played. They share status 2, apart from the 1 for a missing entry and the 3 for a server that
// refuses or cannot be reached.
TEST_F(CliTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"get"},
      {"set", "/sim/brand-new", "1"},  // new entry without --kind
      {"set", "/sim/DS_CONTROL/timing_hz", "fast"},
      {"set", "/sim/DS_CONTROL/timing_hz", "1.5x"},
      {"set", "/sim/DS_CONTROL/mode/enabled?", "maybe"},
      {"set", "/x", "1", "--kind", "integer"},
      {"set", "no-slash", "1", "--kind", "double"},
      {"set", "//sim/x", "1", "--kind", "double"},
      {"set", "/sim/x\xe2\x80\xae", "1", "--kind", "double"},
      {"set", "/x", std::string(5000, 's'), "--kind", "string"},
      {"set", "/x", "[1,", "--kind", "double[]"},
      {"set", "/x", "[true, 1]", "--kind", "boolean[]"},
      {"set", "/x", "1", "--kind", "double[]"},
      {"set", "/sim/name", "a", "/sim/DS_CONTROL/timing_hz"},          // a key without its value
      {"set", "/sim/name", "a", "/sim/DS_CONTROL/timing_hz", "fast"},  // nothing sent when one is bad
      {"watch", "--count", "0"},
      {"watch", "--count", "x"},
      {"watch", "--timeout", "-1"},
      {"record"},
      {"record", "/tmp/r", "--duration", "0"},
      {"play"},
      {"play", "/nonexistent/recording"},
      {"play", "/dev/null", "--speed", "0"},
  };
  for (const auto& args : cases) {
    Result r = Exec(Args(args));
    // The first case has no words at all, so the message must check the size before it takes
    // args[0] or args[1].
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << " " << (args.size() > 1 ? args[1] : "")
                           << ": " << r.err;
  }
  // Looks at the table once after all cases. The two-pair cases start with a good write of "a" to
  // /sim/name, so the old text still being there shows that one bad pair holds back the good one
  // too.
  EXPECT_FALSE(Get(m_inst, "/sim/brand-new"));
  EXPECT_TRUE(*Get(m_inst, "/sim/name") == *Value::MakeString("two words"));
  Result help = Exec({kZelto, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("watch"), std::string::npos);
  Result version = Exec({kZelto, "--version"});
  EXPECT_EQ(version.status, 0);
  // DRIVORA_VERSION has to be a string literal, since it is joined with its neighbours at compile
  // time. Neither this call nor the one for help names a server.
  EXPECT_EQ(version.out, "zelto " DRIVORA_VERSION "\n");
}

TEST_F(CliTest, RefusalsAndUnreachableServersExitThree) {
  // The value itself is a valid boolean for an existing boolean entry, so the refusal can come
  // only from the read-only prefix. The server's reason has to reach the user's error output.
  Result ro = Exec(Args({"set", "/ostrel/driver_station/enabled", "true"}));
  EXPECT_EQ(ro.status, 3);
  EXPECT_NE(ro.err.find("read_only"), std::string::npos) << ro.err;

  const uint16_t dead = PortNobodyListensOn();
  ASSERT_NE(dead, 0);
  Result gone = Exec({kZelto, "--server", Url(dead), "ls"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.err.find("cannot connect"), std::string::npos) << gone.err;

  zelto::ServerOptions locked;
  locked.token = "letmein";
  const uint16_t lockedPort = StartServer(NewInstance(), locked).GetPort();
  // The process id keeps test processes that share a temporary directory from writing each other's
  // token files.
  const std::string tokenFile = ::testing::TempDir() + "zelto-token-" + std::to_string(::getpid());
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before the client starts and reads it.
  std::ofstream(tokenFile) << "wrong\n";
  Result refused = Exec({kZelto, "--server", Url(lockedPort), "--token-file", tokenFile, "ls"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;
  // Opening the file again truncates it, so the wrong token is gone. The line ends in a newline
  // that the configured token lacks, and the login still has to succeed, so the client must drop
  // the line end.
  std::ofstream(tokenFile) << "letmein\n";
  Result allowed = Exec({kZelto, "--server", Url(lockedPort), "--token-file", tokenFile, "ls"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  ::unlink(tokenFile.c_str());
}

TEST_F(CliTest, ServerComesFromTheEnvironment) {
  Result r{};
  r.status =
      RunToExit({"/usr/bin/env", "ZELTO_SERVER=" + Url(m_port), kZelto, "get", "/sim/name"}, &r.out, &r.err);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/sim/name string \"two words\"\n");
}

TEST_F(CliTest, WatchPrintsChangesUntilTerminated) {
  Subprocess watch(Args({"--json", "watch", "/sim/"}));
  // The watcher may not be listening yet: keep changing the value until it reports one.
  std::optional<std::string> line;
  // At most 200 rounds of 50 ms, so about ten seconds before the test gives up. Each round writes
  // a different number, so every attempt is a real change that a listening watcher has to report.
  for (int i = 0; i < 200 && !line; ++i) {
    Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(100 + i));
    zelto::Flush(m_inst);
    line = watch.WaitForLine("timing_hz", 50ms);
  }
  ASSERT_TRUE(line) << watch.Stderr();
  auto first = nlohmann::json::parse(*line);
  EXPECT_EQ(first["kind"], "double");
  // Which round the watcher saw first depends on how long it took to connect. The exact number is
  // unknown, but none of the rounds writes less than 100.
  EXPECT_GE(first["value"].get<double>(), 100);
  // Written ahead of the change that is waited for next, so a watcher that ignored its prefix
  // would have had the chance to print it by the time the output is searched at the end.
  Put(m_inst, "/ostrel/driver_station/enabled", Value::MakeBoolean(true));  // outside the prefix
  Put(m_inst, "/sim/name", Value::MakeString("changed"));
  zelto::Flush(m_inst);
  ASSERT_TRUE(watch.WaitForLine("changed"));
  // Being told to stop is the normal end of a watch and gives status 0, unlike `play`, which
  // reports 130 when it is interrupted before it is done.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 0) << watch.Stderr();
  EXPECT_EQ(watch.Stdout().find("/ostrel/"), std::string::npos);
}

TEST_F(CliTest, WatchExitsThreeWhenTheServerGoesAway) {
  Subprocess watch(Args({"watch"}));
  std::optional<std::string> line;
  for (int i = 0; i < 200 && !line; ++i) {
    Put(m_inst, "/sim/name", Value::MakeString("n" + std::to_string(i)));
    zelto::Flush(m_inst);
    line = watch.WaitForLine("/sim/name", 50ms);
  }
  ASSERT_TRUE(line);
  // Destroys the running servers while the watcher is connected. The client has to notice the
  // closed connection by itself and exit, since nothing signals it here.
  m_servers.clear();
  EXPECT_EQ(watch.Wait(), 3);
  EXPECT_NE(watch.Stderr().find("connection lost"), std::string::npos) << watch.Stderr();
}

TEST_F(CliTest, EveryFormOfTheServerUrlReachesTheEndpoint) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(m_port);
  // A missing path, "/" and "/index.html" all lead to the endpoint /zelto, and http is taken like
  // ws. The host may be left out too: the last form is a bare port number.
  for (const std::string& url :
       {"http://" + hostPort + "/", "http://" + hostPort + "/index.html", "ws://" + hostPort,
        "ws://" + hostPort + "/", "ws://" + hostPort + "/zelto", hostPort, std::to_string(m_port)}) {
    Result r = Exec({kZelto, "--server", url, "get", "/sim/name"});
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "/sim/name string \"two words\"\n") << url;
  }
  // The server refuses any other path; the message names the endpoint.
  Result wrong = Exec({kZelto, "--server", "ws://" + hostPort + "/table", "ls"});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_NE(wrong.err.find("HTTP 404"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("its endpoint is ws://" + hostPort + "/zelto"), std::string::npos) << wrong.err;
  // The server could not have answered this at all, so the text must come from the client, which
  // names the schemes it supports. The status is still 3, that of a server that cannot be used,
  // and not the 2 of a usage error.
  Result tls = Exec({kZelto, "--server", "wss://" + hostPort + "/zelto", "ls"});
  EXPECT_EQ(tls.status, 3);
  EXPECT_NE(tls.err.find("ws:// and http:// only"), std::string::npos) << tls.err;
}

TEST_F(CliTest, GetRawPrintsTheValueAlone) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"get", "--raw", "/sim/name"}, "two words\n"},
      {{"get", "--raw", "/sim/DS_CONTROL/timing_hz"}, "50.0\n"},
      {{"get", "--raw", "/sim/DS_CONTROL/mode/enabled?"}, "false\n"},
      {{"--json", "get", "--raw", "/sim/name"}, "\"two words\"\n"},
      {{"--json", "get", "--raw", "/sim/DS_CONTROL/timing_hz"}, "50.0\n"},
  };
  for (const Case& c : cases) {
    Result r = Exec(Args(c.args));
    EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST_F(CliTest, SetSendsEveryPairInOneMessage) {
  // A listener on the server that sees whether the other write is already
  // there, and that keeps the rate at most 100 as the plug-in would.
  std::atomic<int> sawOtherWrite{-1};
  auto listener = zelto::AddEntryListener(
      zelto::GetEntry(m_inst, "/sim/DS_CONTROL/timing_hz"),
      [&](const zelto::EntryNotification& n) {
        auto name = Get(m_inst, "/sim/name");
        sawOtherWrite = name && *name == *Value::MakeString("renamed");
        // This write sets off the listener again, now with 100, which is not above the limit, so
        // the chain stops after one correction.
        if (n.value->GetDouble() > 100) zelto::SetEntryTypeValue(n.entry, Value::MakeDouble(100));
      },
      ZELTO_NOTIFY_UPDATE);
  Result r = Exec(Args({"set", "/sim/DS_CONTROL/timing_hz", "500", "/sim/name", "renamed",
                        "/sim/DS_CONTROL/mode/enabled?", "true"}));
  // The listener refers to a local variable of this test, so it has to be removed before that
  // variable goes out of scope.
  zelto::RemoveEntryListener(listener);
  // Status 4 means that the writes were taken but one entry ended up with another value than the
  // one sent: 500 was asked for and 100 stayed.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(sawOtherWrite, 1);
  // Only the corrected write is reported.
  EXPECT_EQ(r.err, "zelto: /sim/DS_CONTROL/timing_hz settled on double 100.0\n");
  EXPECT_TRUE(HasDouble(m_inst, "/sim/DS_CONTROL/timing_hz", 100));
  EXPECT_TRUE(*Get(m_inst, "/sim/DS_CONTROL/mode/enabled?") == *Value::MakeBoolean(true));
}

TEST_F(CliTest, CloseKeysAreSuggested) {
  // The two question marks are not a slip: the first belongs to the key and the second ends the
  // question.
  const std::string want = "did you mean /sim/DS_CONTROL/mode/enabled??";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool suggests;
  } cases[] = {
      {{"get", "/sim/DS_CONTROL/mode/enabled"}, 1, true},    // the shell ate the '?'
      {{"get", "/sim/DS_CONTROL/mode/enabled??"}, 1, true},  // or the user doubled it
      {{"get", "/sim/DS_CONTROL/mode/enabeld?"}, 1, true},
      {{"set", "/sim/DS_CONTROL/mode/enabled", "true"}, 2, true},
      {{"get", "/sim/DS_CONTROL/mode/estop"}, 1, false},
  };
  for (const Case& c : cases) {
    Result r = Exec(Args(c.args));
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err.find(want) != std::string::npos, c.suggests) << r.err;
  }
  Result exact = Exec(Args({"get", "/sim/DS_CONTROL/mode/enabled"}));
  EXPECT_EQ(exact.err, "zelto: no such entry /sim/DS_CONTROL/mode/enabled; " + want + "\n");
  // The `set` case above used this misspelled key, and it must not have created an entry by that
  // name.
  EXPECT_FALSE(Get(m_inst, "/sim/DS_CONTROL/mode/enabled"));
}

// Starts `zelto watch --initial ...` and waits until it listens: its
// current values are printed once its listener is in place.
std::unique_ptr<Subprocess> StartWatch(std::vector<std::string> argv) {
  auto watch = std::make_unique<Subprocess>(argv);
  // The argv must contain --initial and a prefix that covers /sim/name, or this line never comes.
  // For "/sim/" it is the last key in order, so the earlier ones have been printed by then too.
  // The check does not end the function, because an ASSERT cannot be used where a value is
  // returned.
  EXPECT_TRUE(watch->WaitForLine("/sim/name")) << watch->Stderr();
  return watch;
}

TEST_F(CliTest, WatchInitialCountAndChangesOnly) {
  auto watch =
      StartWatch(Args({"watch", "/sim/", "--initial", "--changes-only", "--count", "3", "--timeout", "60"}));
  // Writes of one key in one round are merged: each rewrite travels beside a
  // change of another key, which is printed after it.
  Put(m_inst, "/sim/name", Value::MakeString("two words"));
  Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(51));
  zelto::Flush(m_inst);
  ASSERT_TRUE(watch->WaitForLine("timing_hz double 51.0")) << watch->Stderr();
  // The second round turns the roles around: now the rate is the silent rewrite of 51 and the name
  // is the real change. The count stands at two once "b" is printed.
  Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(51));
  Put(m_inst, "/sim/name", Value::MakeString("b"));
  zelto::Flush(m_inst);
  ASSERT_TRUE(watch->WaitForLine("\"b\"")) << watch->Stderr();
  // The third change is the rate of 52, which completes the count. "past the count" travels in the
  // same round and must not be printed, so the client has to stop in the middle of a batch and not
  // at its end.
  Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(52));
  Put(m_inst, "/sim/name", Value::MakeString("past the count"));
  zelto::Flush(m_inst);
  EXPECT_EQ(watch->Wait(), 0) << watch->Stderr();
  EXPECT_EQ(watch->Stdout(),
            "/sim/DS_CONTROL/mode/enabled? boolean false\n"
            "/sim/DS_CONTROL/timing_hz double 50.0\n"
            "/sim/name string \"two words\"\n"
            "/sim/DS_CONTROL/timing_hz double 51.0\n"
            "/sim/name string \"b\"\n"
            "/sim/DS_CONTROL/timing_hz double 52.0\n");
}

TEST_F(CliTest, WatchWithoutChangesOnlyPrintsRewrites) {
  auto watch =
      StartWatch(Args({"--json", "watch", "/sim/name", "--initial", "--timestamps", "--count", "1"}));
  ASSERT_TRUE(watch);
  // The same text as before, written again. Without --changes-only that is reported and uses up
  // the count of one, which gives two lines in all: the initial value and the rewrite.
  Put(m_inst, "/sim/name", Value::MakeString("two words"));
  zelto::Flush(m_inst);
  EXPECT_EQ(watch->Wait(), 0) << watch->Stderr();
  std::istringstream lines(watch->Stdout());
  std::string line;
  int n = 0;
  for (; std::getline(lines, line); ++n) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["value"], "two words");
    const std::string time = j["time"];
    // The time itself cannot be predicted, so its shape is checked: 24 characters, with the date
    // in the first ten, the T at index 10 and the Z at the end.
    EXPECT_EQ(time.size(), std::string("2025-05-01T10:00:00.000Z").size()) << time;
    EXPECT_EQ(time.back(), 'Z') << time;
    EXPECT_EQ(time[10], 'T') << time;
  }
  EXPECT_EQ(n, 2);
}

TEST_F(CliTest, WatchTimeoutExitsFive) {
  // Nothing is written while this runs, so the count can never be reached. Without --initial the
  // present values are not printed either, and the output stays empty.
  Subprocess watch(Args({"watch", "/sim/", "--count", "1", "--timeout", "0.2"}));
  EXPECT_EQ(watch.Wait(), 5) << watch.Stderr();
  EXPECT_EQ(watch.Stdout(), "");
}

// Adds what the recording tests need: file names that are cleaned up afterwards and a second
// server, so that a recording made from the fixture's table can be played into another one.
class RecordingTest : public CliTest {
 protected:
  // Only makes up a name and notes it for removal; the file itself is created by the caller or by
  // the client. Names must differ within one test, since the same name gives the same path.
  std::string TempFile(const std::string& name) {
    std::string path = ::testing::TempDir() + "zelto-" + std::to_string(::getpid()) + "-" + name;
    m_files.push_back(path);
    return path;
  }
  void TearDown() override {
    // A noted file that was never created makes unlink fail, and that result is ignored.
    for (const auto& f : m_files) ::unlink(f.c_str());
    CliTest::TearDown();
  }
  // A fresh server like the recorded one: the robot's view is read-only.
  uint16_t FreshServer(ZELTO_Inst* inst) {
    *inst = NewInstance();
    Put(*inst, "/ostrel/driver_station/enabled", Value::MakeBoolean(false));
    zelto::ServerOptions options;
    options.readOnlyPrefixes = {"/ostrel/"};
    return StartServer(*inst, options).GetPort();
  }
  std::vector<std::string> m_files;
};

// Turns a table into plain text so that two of them can be compared in one step and a failure
// prints both. It is meant for booleans, doubles and strings; any other kind would fall through to
// GetString. The "s:" keeps the string "true" apart from the boolean true.
std::map<std::string, std::string> Table(ZELTO_Inst inst, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& e : zelto::GetEntries(inst, prefix)) {
    const zelto::Value& v = *e.value;
    char number[32];
    // 17 significant digits are enough to tell any two different doubles apart, so equal text
    // means equal numbers. The longest such text, with sign and exponent, is 24 characters and
    // fits the buffer.
    std::snprintf(number, sizeof number, "%.17g", v.IsDouble() ? v.GetDouble() : 0.0);
    out[e.name] = v.IsBoolean()  ? (v.GetBoolean() ? "true" : "false")
                  : v.IsDouble() ? number
                                 : "s:" + v.GetString();
  }
  return out;
}

TEST_F(RecordingTest, ARecordedSessionReplaysToTheSameTable) {
  const std::string file = TempFile("session.jsonl");
  Subprocess record(Args({"record", file}));
  // The recorder's snapshot is written once it listens.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(file);
    // Five lines are the header and one snapshot entry for each of the fixture's four entries.
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n') >= 5;
  })) << record.Stderr();
  // Mixes the cases a recording has to carry: a rate that changes each round, four new keys at 0,
  // 5, 10 and 15 whose text holds a quote, a backslash and a newline that need escaping, a boolean
  // that flips at 0, 7 and 14, and one change below the read-only prefix.
  for (int i = 0; i < 20; ++i) {
    Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(i));
    if (i % 5 == 0)
      Put(m_inst, "/sim/new/" + std::to_string(i), Value::MakeString("n\"\\\n" + std::to_string(i)));
    if (i % 7 == 0) Put(m_inst, "/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(i % 2 == 0));
    if (i == 10) Put(m_inst, "/ostrel/driver_station/enabled", Value::MakeBoolean(true));
    zelto::Flush(m_inst);
  }
  // A key made after every other change: the server sends a batch's keys in
  // the order they first changed (a later value of a key keeps its place),
  // so the last value written may come before other keys of its batch, but
  // nothing comes after this one.
  Put(m_inst, "/sim/recorded_last", Value::MakeBoolean(true));
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("/sim/recorded_last") != std::string::npos;
  })) << record.Stderr();
  // An interrupt is the usual way to end a recording without --duration, so the status must be 0.
  record.Signal(SIGINT);
  ASSERT_EQ(record.Wait(), 0) << record.Stderr();

  ZELTO_Inst fresh = 0;
  const uint16_t port = FreshServer(&fresh);
  Result play = Exec({kZelto, "--server", Url(port), "play", file, "--speed", "100"});
  EXPECT_EQ(play.status, 0) << play.err;
  EXPECT_NE(play.err.find("skipping /ostrel/driver_station/enabled: read-only"), std::string::npos)
      << play.err;
  // Only /sim/ can match. The recorded session ended with the read-only entry at true, but clients
  // may not write it, so play skips it with a message, still succeeds, and leaves the new server's
  // value at false.
  EXPECT_EQ(Table(fresh, "/sim/"), Table(m_inst, "/sim/"));
  EXPECT_TRUE(*Get(fresh, "/ostrel/driver_station/enabled") == *Value::MakeBoolean(false));
}

TEST_F(RecordingTest, PlayKeepsTheSpacingAndLoops) {
  const std::string file = TempFile("spaced.jsonl");
  std::ofstream(file)
      << R"({"recording":"zelto","version":1,"prefix":"","started":"2025-05-01T10:00:00.000Z"})"
         "\n"
      << R"({"t":0,"snapshot":true,"key":"/sim/x","kind":"double","value":1})"
         "\n"
      << R"({"t":0.2,"key":"/sim/x","kind":"double","value":2})"
         "\n"
      << R"({"t":0.4,"key":"/sim/x","kind":"double","value":3})"
         "\n";
  ZELTO_Inst fresh = 0;
  const uint16_t port = FreshServer(&fresh);
  const auto start = std::chrono::steady_clock::now();
  Result once = Exec({kZelto, "--server", Url(port), "play", file, "--speed", "2"});
  EXPECT_EQ(once.status, 0) << once.err;
  // The last change is at 0.4 s and the speed is 2, so playing takes at least 0.2 s. There is no
  // upper bound, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(HasDouble(fresh, "/sim/x", 3));

  // Looping, the recording's start comes back after its end.
  Recorder heard(fresh, ZELTO_NOTIFY_UPDATE, "/sim/x");
  Subprocess loop({kZelto, "--server", Url(port), "play", file, "--speed", "20", "--loop"});
  ASSERT_TRUE(WaitUntil([&] {
    int ones = 0;
    for (const auto& c : heard.Calls()) ones += c.value->GetDouble() == 1;
    return ones >= 2;
  })) << loop.Stderr();
  loop.Signal(SIGINT);
  // 130 is the shell's convention for a program ended by an interrupt: 128 plus 2, the number of
  // SIGINT.
  EXPECT_EQ(loop.Wait(), 130);
  EXPECT_NE(loop.Stderr().find("play interrupted at line"), std::string::npos) << loop.Stderr();
}

TEST_F(RecordingTest, BadRecordingsAreRefusedWithTheirLineBeforeAnythingIsSent) {
  const std::string header = R"({"recording":"zelto","version":1,"prefix":"","started":"x"})";
  // The second line of most cases. It is valid and comes before the faulty one, so a play that
  // sent entries as it read them would create /sim/first, and the check at the end of the test
  // would find it.
  const std::string good = R"({"t":0,"snapshot":true,"key":"/sim/first","kind":"double","value":1})";
  // Each text has one fault, and the expected line number counts the header as 1. The lines of
  // 70000 bytes come once with a newline and once running to the end of the file, since a reader
  // may meet the limit differently in the two. The last text breaks off inside the header, where
  // no later line could help.
  struct Case {
    std::string text;
    const char* where;  // file:line: and the start of the reason
  } cases[] = {
      {"", ":1: empty"},
      {R"({"t":0,"key":"/sim/a","kind":"double","value":1})"
       "\n",
       ":1: not a zelto recording"},
      {R"({"recording":"zelto","version":2})"
       "\n",
       ":1: a recording of version 2"},
      {header + "\n" + good + "\n{\"t\":1,\n", ":3: not a JSON object"},
      {header + "\n" + good + "\n" +
           R"({"t":2,"key":"/sim/a","kind":"double","value":1})"
           "\n" +
           R"({"t":1,"key":"/sim/a","kind":"double","value":1})"
           "\n",
       ":4: \"t\" goes back"},
      {header + "\n" + good + "\n" +
           R"({"key":"/sim/a","kind":"double","value":1})"
           "\n",
       ":3: \"t\" must be"},
      {header + "\n" + good + "\n" +
           R"({"t":1,"key":"/sim/a","kind":"integer","value":1})"
           "\n",
       ":3: bad_kind"},
      {header + "\n" + good + "\n" +
           R"({"t":1,"key":"/sim/a","kind":"double","value":"x"})"
           "\n",
       ":3: bad_value"},
      {header + "\n" + good + "\n" +
           R"({"t":1,"key":"sim//a","kind":"double","value":1})"
           "\n",
       ":3: bad_key"},
      {header + "\n" + good + "\n" +
           R"({"t":1,"kind":"double","value":1})"
           "\n",
       ":3: missing_field"},
      {header + "\n" +
           R"({"t":0,"key":"/sim/a","kind":"double","value":1})"
           "\n" +
           good + "\n",
       ":3: a snapshot entry after"},
      {header + "\n" + good + "\n" + std::string(70000, ' ') + "\n", ":3: a line longer than 65536 bytes"},
      {header + "\n" + good + "\n" + std::string(70000, 'x'), ":3: a line longer than 65536 bytes"},
      {header + "\n" + good + "\n" +
           R"({"t":1e9,"key":"/sim/a","kind":"double","value":1})"
           "\n",
       ":3: \"t\" of 1e+09 s is past"},
      {header + "\n" + good + "\n" +
           R"({"t":1e300,"key":"/sim/a","kind":"double","value":1})"
           "\n",
       ":3: \"t\" of 1e+300 s is past"},
      {header + "\n" + good + "\n" +
           R"({"t":-1,"key":"/sim/a","kind":"double","value":1})"
           "\n",
       ":3: \"t\" is negative"},
      {header + "\n" + good + "\n" +
           R"({"t":"NaN","key":"/sim/a","kind":"double","value":1})"
           "\n",
       ":3: \"t\" must be"},
      {header.substr(0, 20), ":1: cut short in its header"},
  };
  // One server serves all the cases, so a single look at its table at the end covers every refused
  // file.
  ZELTO_Inst fresh = 0;
  const uint16_t port = FreshServer(&fresh);
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = TempFile("bad" + std::to_string(n++));
    std::ofstream(file) << c.text;
    Result r = Exec({kZelto, "--server", Url(port), "play", file});
    EXPECT_EQ(r.status, 2) << c.where << ": " << r.err;
    EXPECT_NE(r.err.find(file + c.where), std::string::npos) << r.err;
  }
  // A wait that long is refused too when it comes of --speed.
  const std::string slow = TempFile("slow");
  std::ofstream(slow) << header << "\n"
                      << good << "\n"
                      << R"({"t":10,"key":"/sim/a","kind":"double","value":1})"
                         "\n";
  Result r = Exec({kZelto, "--server", Url(port), "play", slow, "--speed", "1e-9"});
  EXPECT_EQ(r.status, 2) << r.err;
  // The entry at 10 s divided by a speed of 1e-9 gives 1e10 seconds. The time in the file is
  // harmless by itself, so the limit has to be applied after the speed.
  EXPECT_NE(r.err.find("at --speed 1e-09 it would play for 1e+10 s"), std::string::npos) << r.err;
  EXPECT_FALSE(Get(fresh, "/sim/first"));
}

// Runs `script` in bash, with $ZELTO set to the binary.
Result Shell(const std::string& script) {
  Result r{};
  r.status = RunToExit({"/bin/bash", "-c", "ZELTO='" + kZelto + "'\n" + script}, &r.out, &r.err);
  return r;
}

TEST_F(RecordingTest, AnEndlessLineIsRefusedWithinAFewFramesOfMemory) {
  // Under a limit on its memory a reader that kept the line would fail
  // some other way than this refusal (sanitizers reserve too much for it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit;
#else
  // The unit is KiB, so this allows about 400 MB of address space, and the client inherits it from
  // the shell. /dev/zero never yields a newline or an end, so the client has to give up at the
  // length limit instead of waiting for the line to finish.
  const std::string limit = "ulimit -v 400000\n";
#endif
  Result r = Shell(limit + "exec \"$ZELTO\" --server " + Url(m_port) + " play /dev/zero");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err,
            "zelto: /dev/zero:1: a line longer than 65536 bytes, which no recording holds (one entry fits "
            "in a message)\n");
}

TEST_F(RecordingTest, PlayTakesEveryWholeLineAndWarnsOfACutLastOne) {
  const std::string header = R"({"recording":"zelto","version":1,"prefix":"","started":"x"})";
  const std::string whole = header + "\n" +
                            R"({"t":0,"snapshot":true,"key":"/sim/x","kind":"double","value":1})" + "\n" +
                            R"({"t":0.01,"key":"/sim/x","kind":"double","value":2})" + "\n" +
                            R"({"t":0.02,"key":"/sim/x","kind":"double","value":3})";
  struct Case {
    std::string text;
    bool fromStdin;
    double last;      // the value /sim/x ends with
    const char* cut;  // the warning's ":line:", or none
  } cases[] = {
      {whole + "\n" + R"({"t":0.03,"key":"/sim/x","kind":"dou)", false, 3,
       ":5: warning: the last line is cut short"},
      {whole + "\n" + R"({"t":0.03,"key":"/sim/x","kind":"dou)", true, 3,
       ":5: warning: the last line is cut short"},
      {whole + "\n" + R"({"t":0.03,"key":"/sim/x","kind":"double","value":4)", false, 3,
       ":5: warning: the last line is cut short"},
      {whole, false, 3, nullptr},  // a whole last line that only lacks its newline
      {whole + "\n", true, 3, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = TempFile("cut" + std::to_string(n++));
    std::ofstream(file) << c.text;
    ZELTO_Inst fresh = 0;
    const uint16_t port = FreshServer(&fresh);
    // "-" makes play read its standard input, and messages then say "standard input" where they
    // would otherwise name the file.
    Result r = c.fromStdin ? Shell("exec \"$ZELTO\" --server " + Url(port) + " play - < '" + file + "'")
                           : Exec({kZelto, "--server", Url(port), "play", file});
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    EXPECT_TRUE(HasDouble(fresh, "/sim/x", c.last)) << file << ": " << r.err;
    const std::string name = c.fromStdin ? "standard input" : file;
    if (c.cut == nullptr)
      EXPECT_EQ(r.err, "") << file;
    else
      EXPECT_NE(r.err.find("zelto: " + name + c.cut), std::string::npos) << file << ": " << r.err;
  }
}

TEST_F(RecordingTest, AFailedWriteIsReportedAndLeavesOnlyWholeLines) {
  // A full device says why it failed.
  Result full = Exec(Args({"record", "/dev/full", "/sim/", "--duration", "30"}));
  EXPECT_EQ(full.status, 2) << full.err;
  EXPECT_EQ(full.err, "zelto: cannot write /dev/full: No space left on device (0 whole lines written)\n");

  // A file that stops growing part way through a line, as on a full disk:
  // here at its size limit (ulimit -f, in KiB).
  const std::string file = TempFile("limited.jsonl");
  // The limit is 2048 bytes. A write beyond it raises SIGXFSZ, which ends a process by default, so
  // the message expected below can appear only if the client outlives that signal.
  Subprocess record(
      {"/bin/bash", "-c",
       "ulimit -f 2; exec '" + kZelto + "' --server " + Url(m_port) + " record '" + file + "' /sim/"});
  int status = -1;
  // Each round adds a line of more than 100 bytes, so some twenty changes fill the file. Wait
  // gives -1 while the client still runs, and the loop gives up after 2000 rounds of 10 ms.
  for (int i = 0; i < 2000 && status == -1; ++i) {
    Put(m_inst, "/sim/name", Value::MakeString(std::string(100, 'a' + i % 26)));
    zelto::Flush(m_inst);
    status = record.Wait(10ms);
  }
  EXPECT_EQ(status, 2) << record.Stderr();
  EXPECT_NE(record.Stderr().find("zelto: cannot write " + file + ": File too large ("), std::string::npos)
      << record.Stderr();
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), 2048u);
  // The limit falls inside a line, so ending in a newline means that the client removed the piece
  // it could not finish. The play below confirms it: the file is accepted without the warning
  // about a cut last line.
  EXPECT_EQ(text.back(), '\n');
  ZELTO_Inst fresh = 0;
  const uint16_t port = FreshServer(&fresh);
  Result play = Exec({kZelto, "--server", Url(port), "play", file});
  EXPECT_EQ(play.status, 0) << play.err;
  EXPECT_EQ(play.err, "");
  EXPECT_TRUE(Get(fresh, "/sim/name"));
}

// What bash offers for the words typed so far (the last one being completed).
std::vector<std::string> Complete(const std::vector<std::string>& words) {
  std::string script = "source " + std::string(DRIVORA_BIN_DIR) +
                       "/../share/bash-completion/completions/zelto\n"
                       "COMP_WORDS=(";
  for (const auto& w : words) script += "'" + w + "' ";
  // COMP_CWORD is the index of the word being completed, here the last: for the program and "w" it
  // is 1.
  script +=
      ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n_zelto\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::string out, err;
  EXPECT_EQ(RunToExit({"/bin/bash", "--norc", "-c", script}, &out, &err), 0) << err;
  std::vector<std::string> lines;
  std::istringstream in(out);
  // With no suggestions printf still prints one empty line, which is dropped so that "nothing
  // offered" becomes an empty vector.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(CliTest, BashCompletesCommandsOptionsAndTheServersKeys) {
  using V = std::vector<std::string>;
  const std::string server = Url(m_port);
  // After `set` the words alternate between key and value, so the script has to count them: a key
  // is offered at key positions and nothing at value positions. "-1" counts as a value, while "--"
  // does not count at all. The '?' in a key comes back with a backslash so that the shell does not
  // treat it as a pattern.
  struct Case {
    V words;
    V want;
  } cases[] = {
      {{kZelto, "w"}, {"watch"}},
      {{kZelto, "--json", "s"}, {"set"}},
      {{kZelto, "watch", "--c"}, {"--count", "--changes-only", "--console"}},
      {{kZelto, "set", "--kind", "d"}, {"double", "double[]"}},
      {{kZelto, "--server", server, "get", "/sim/DS_CONTROL/m"}, {"/sim/DS_CONTROL/mode/enabled\\?"}},
      {{kZelto, "--server", server, "set", "/sim/n"}, {"/sim/name"}},
      {{kZelto, "--server", server, "set", "/sim/name", "x", "/sim/DS_CONTROL/t"},
       {"/sim/DS_CONTROL/timing_hz"}},
      {{kZelto, "--server", server, "set", "/sim/name", "/sim/"}, {}},  // a value
      {{kZelto, "--server", server, "set", "/sim/DS_CONTROL/timing_hz", "-1", "/sim/n"}, {"/sim/name"}},
      {{kZelto, "--server", server, "set", "/sim/name", "--", "-x", "/sim/n"}, {"/sim/name"}},
      {{kZelto, "--server", server, "ls", "/o"}, {"/ostrel/driver_station/enabled"}},
      {{kZelto, "watch", "--f"}, {"--format"}},
      {{kZelto, "play", "--s"}, {"--speed", "--summary", "--server"}},
      {{kZelto, "--server", server, "play", "--from", "2", "r.jsonl", "/sim/n"}, {"/sim/name"}},
      // No server there: nothing, at once.
      {{kZelto, "--server", "127.0.0.1:1", "get", "/sim/"}, {}},
  };
  for (const Case& c : cases) {
    V got = Complete(c.words);
    // Both sides are sorted, so the order in which suggestions are offered is not part of the
    // test.
    std::sort(got.begin(), got.end());
    V want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.words.back();
  }
}

// The lines of `text`, each parsed as JSON (discarded when it is not).
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

TEST_F(CliTest, UnderJsonEachErrorIsOneObjectWithAStableCode) {
  const uint16_t dead = PortNobodyListensOn();
  ASSERT_NE(dead, 0);
  zelto::ServerOptions locked;
  locked.token = "letmein";
  const uint16_t lockedPort = StartServer(NewInstance(), locked).GetPort();
  const std::string wrongToken = ::testing::TempDir() + "zelto-json-token-" + std::to_string(::getpid());
  std::ofstream(wrongToken) << "wrong\n";
  const std::string badRecording = ::testing::TempDir() + "zelto-json-rec-" + std::to_string(::getpid());
  std::ofstream(badRecording) << "{}\n";
  // The codes are what scripts would test for, so the cases pin them while the message text just
  // has to be non-empty. The `key` member is expected where the error is about one particular
  // entry.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* code;
    const char* key;  // the "key" member, or none
  } cases[] = {
      {Args({"--json", "get", "/no/such/key"}), 1, "no_such_entry", "/no/such/key"},
      {Args({"get", "/sim/DS_CONTROL/mode/enabled", "--json"}), 1, "no_such_entry",
       "/sim/DS_CONTROL/mode/enabled"},
      {Args({"--json", "frobnicate"}), 2, "usage", nullptr},
      {Args({"--json", "get"}), 2, "usage", nullptr},
      {Args({"--json", "watch", "--format", "%x"}), 2, "usage", nullptr},
      {Args({"--json", "set", "/sim/DS_CONTROL/timing_hz", "fast"}), 2, "usage", "/sim/DS_CONTROL/timing_hz"},
      {Args({"--json", "set", "/sim/brand-new", "1"}), 2, "usage", "/sim/brand-new"},
      {Args({"--json", "--token-file", "/nonexistent/token", "ls"}), 2, "usage", nullptr},
      {Args({"--json", "play", badRecording}), 2, "bad_recording", nullptr},
      {Args({"--json", "play", "--summary", "/nonexistent/recording"}), 2, "cannot_read", nullptr},
      {Args({"--json", "record", "/nonexistent/dir/r.jsonl"}), 2, "cannot_write", nullptr},
      {Args({"--json", "set", "/ostrel/driver_station/enabled", "true"}), 3, "refused",
       "/ostrel/driver_station/enabled"},
      {{kZelto, "--json", "--server", Url(dead), "ls"}, 3, "cannot_connect", nullptr},
      {{kZelto, "--json", "--server", Url(lockedPort), "--token-file", wrongToken, "ls"},
       3,
       "unauthorized",
       nullptr},
      {Args({"--json", "watch", "/sim/", "--count", "1", "--timeout", "0.1"}), 5, "timeout", nullptr},
  };
  for (const Case& c : cases) {
    // Needs at least five words in each case. In those built by Args these are the first two of
    // its own; in the ones written out in full, index 3 is the server's URL or its option's
    // neighbour.
    const std::string what = c.args[3] + " " + c.args[4];
    Result r = Exec(c.args);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    // The error object goes to standard error even under --json, so output that is piped into
    // another program holds results alone.
    EXPECT_EQ(r.out, "") << what;
    const auto lines = JsonLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << what << ": " << r.err;
    const nlohmann::json& e = lines[0];
    // Must come before the lookups: value() with a default copes with a missing member but throws
    // when it is called on something that is not an object.
    ASSERT_TRUE(e.is_object()) << what << ": " << r.err;
    EXPECT_EQ(e.value("error", ""), c.code) << what << ": " << r.err;
    EXPECT_FALSE(e.value("message", "").empty()) << what << ": " << r.err;
    if (c.key != nullptr) {
      EXPECT_EQ(e.value("key", ""), c.key) << what << ": " << r.err;
    }
  }

  // A value that settled on another names it, its kind and the reason.
  auto listener = zelto::AddEntryListener(
      zelto::GetEntry(m_inst, "/sim/DS_CONTROL/timing_hz"),
      [&](const zelto::EntryNotification& n) {
        if (n.value->GetDouble() > 100) zelto::SetEntryTypeValue(n.entry, Value::MakeDouble(100));
      },
      ZELTO_NOTIFY_UPDATE);
  Result settled = Exec(Args({"--json", "set", "/sim/DS_CONTROL/timing_hz", "500"}));
  zelto::RemoveEntryListener(listener);
  EXPECT_EQ(settled.status, 4) << settled.err;
  const auto lines = JsonLines(settled.err);
  ASSERT_EQ(lines.size(), 1u) << settled.err;
  EXPECT_EQ(lines[0]["error"], "settled");
  EXPECT_EQ(lines[0]["kind"], "double");
  EXPECT_EQ(lines[0]["value"], 100.0);
  ::unlink(wrongToken.c_str());
  ::unlink(badRecording.c_str());
}

TEST_F(CliTest, AFailureIsSaidOnceOnOneLine) {
  const uint16_t dead = PortNobodyListensOn();
  ASSERT_NE(dead, 0);
  Result gone = Exec({kZelto, "--server", Url(dead), "ls"});
  EXPECT_EQ(gone.status, 3);
  // An exact comparison, so the system's reason can appear just once and no second line can follow
  // from another layer that reports the same failure.
  EXPECT_EQ(gone.err,
            "zelto: cannot connect to 127.0.0.1:" + std::to_string(dead) + ": Connection refused\n");

  zelto::ServerOptions locked;
  locked.token = "letmein";
  const uint16_t lockedPort = StartServer(NewInstance(), locked).GetPort();
  Result refused = Exec({kZelto, "--server", Url(lockedPort), "ls"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;

  Subprocess watch(Args({"watch"}));
  ASSERT_TRUE(WaitUntil([&] {
    Put(m_inst, "/sim/name",
        Value::MakeString(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())));
    zelto::Flush(m_inst);
    return watch.WaitForLine("/sim/name", 20ms).has_value();
  }));
  m_servers.clear();
  EXPECT_EQ(watch.Wait(), 3);
  EXPECT_EQ(std::count(watch.Stderr().begin(), watch.Stderr().end(), '\n'), 1) << watch.Stderr();
  // Guards against the reason being wrapped in a prefix that it already carries.
  EXPECT_EQ(watch.Stderr().find("connection lost: connection lost"), std::string::npos) << watch.Stderr();
}

TEST_F(CliTest, WatchFormatPrintsEachChangeAsWritten) {
  auto watch = StartWatch(
      Args({"watch", "/sim/name", "--initial", "--count", "1", "--format", "%k|%t|%v|%T|%s|100%%"}));
  // Taken after the initial value was printed and before the change is written, so it is a
  // reference for the seconds in the change's line.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Put(m_inst, "/sim/name", Value::MakeString("a|b"));
  zelto::Flush(m_inst);
  ASSERT_EQ(watch->Wait(), 0) << watch->Stderr();
  std::istringstream lines(watch->Stdout());
  std::string initial, change;
  std::getline(lines, initial);
  std::getline(lines, change);
  // "/sim/name|string|" is 17 characters long, so the search from index 17 skips the first two
  // bars and finds the one after the value. The rest is the time, which is not compared here.
  EXPECT_EQ(initial.substr(0, initial.find("|", 17)), "/sim/name|string|\"two words\"");
  std::vector<std::string> parts;
  // Splits at each bar. The last part is ended by the end of the text, which sets `at` one past
  // the size and stops the loop; `<=` lets an empty last part be counted as well.
  for (size_t at = 0, bar; at <= change.size(); at = bar + 1) {
    bar = change.find('|', at);
    if (bar == std::string::npos) bar = change.size();
    parts.push_back(change.substr(at, bar - at));
  }
  // The format has six fields, and the bar inside the value splits one of them in two. The value
  // is put together again from parts 2 and 3 below.
  ASSERT_EQ(parts.size(), 7u) << change;  // the value holds a '|'
  EXPECT_EQ(parts[0], "/sim/name");
  EXPECT_EQ(parts[1], "string");
  EXPECT_EQ(parts[2] + "|" + parts[3], "\"a|b\"");
  EXPECT_EQ(parts[4].size(), std::string("2025-05-01T10:00:00.000Z").size()) << parts[4];
  EXPECT_EQ(parts[4].back(), 'Z');
  // `before` was read in this process just ahead of the write, so ten seconds leave room for a
  // slow machine and still catch a wrong unit such as milliseconds.
  EXPECT_NEAR(std::stod(parts[5]), before, 10.0) << parts[5];
  EXPECT_EQ(parts[6], "100%");

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"watch", "--format", "%x"}, "unknown placeholder %x"},
      {{"watch", "--format", "value %"}, "a lone % at the end"},
      {{"watch", "--format", "%k", "--timestamps"}, "excludes"},
  };
  for (const Bad& b : bad) {
    Result r = Exec(Args(b.args));
    EXPECT_EQ(r.status, 2) << b.args[2];
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, SubcommandHelpPointsToTheProgramsHelpInsteadOfRepeatingIt) {
  Result top = Exec({kZelto, "--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* part : {"SERVER:", "Exit status:", "VALUE:", "shell"})
    EXPECT_NE(top.out.find(part), std::string::npos) << part;
  // The shared sections must be missing from each subcommand's help, and a pointer to where they
  // are found must be there in their place.
  for (const char* sub : {"ls", "get", "set", "watch", "record", "play", "shell"}) {
    Result r = Exec({kZelto, sub, "--help"});
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_EQ(r.out.find("Exit status:"), std::string::npos) << sub << ": " << r.out;
    EXPECT_EQ(r.out.find("SERVER:"), std::string::npos) << sub << ": " << r.out;
    EXPECT_NE(r.out.find("zelto --help"), std::string::npos) << sub << ": " << r.out;
    EXPECT_NE(r.out.find("man zelto"), std::string::npos) << sub << ": " << r.out;
  }
}

// A recording of /sim/x and /sim/y, and /other/z beside them.
const char kTimeline[] =
    R"({"recording":"zelto","version":1,"prefix":"/","started":"2025-05-01T10:00:00.000Z"}
{"t":0,"snapshot":true,"key":"/other/z","kind":"double","value":1}
{"t":0,"snapshot":true,"key":"/sim/x","kind":"double","value":1}
{"t":0,"snapshot":true,"key":"/sim/y","kind":"double","value":1}
{"t":1,"key":"/sim/x","kind":"double","value":2}
{"t":2,"key":"/sim/y","kind":"double","value":2}
{"t":2.5,"key":"/sim/new","kind":"string","value":"n"}
{"t":3,"key":"/sim/x","kind":"double","value":3}
{"t":3.5,"key":"/other/z","kind":"double","value":5}
)";

TEST_F(RecordingTest, SummarySaysWhatARecordingHoldsWithoutAServer) {
  const std::string file = TempFile("timeline.jsonl");
  std::ofstream(file) << kTimeline;
  // No server: the summary does not connect.
  Result text = Exec({kZelto, "--server", "127.0.0.1:1", "play", "--summary", file});
  EXPECT_EQ(text.status, 0) << text.err;
  // The counts follow from the timeline: four different keys, three of them in the snapshot, and
  // five lines after it. The duration is the time of the last change, 3.5 s. The number after each
  // kind is how often that key changed, so /sim/x, changed at 1 and 3, shows 2.
  EXPECT_EQ(text.out,
            file +
                ": started 2025-05-01T10:00:00.000Z, prefix \"/\", 3.500 s, 4 keys, 3 in the snapshot, "
                "5 changes\n"
                "/other/z double 1\n"
                "/sim/new string 1 (not in the snapshot)\n"
                "/sim/x double 2\n"
                "/sim/y double 1\n");
  Result json = Exec({kZelto, "--server", "127.0.0.1:1", "--json", "play", file, "--summary"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out;
  EXPECT_EQ(j["duration"], 3.5);
  EXPECT_EQ(j["changes"], 5);
  EXPECT_EQ(j["snapshot"], 3);
  EXPECT_EQ(j["keys"], 4);
  EXPECT_EQ(j["entries"][2],
            nlohmann::json::parse(R"({"key":"/sim/x","kind":"double","changes":2,"snapshot":true})"));
  // What play would send from a point on: the table then, the changes after.
  Result from = Exec({kZelto, "play", "--summary", file, "/sim/", "--from", "2"});
  EXPECT_EQ(from.status, 0) << from.err;
  // At 2 s the table holds /sim/x and /sim/y, both at 2, because a change at exactly that time
  // belongs to it. What remains is /sim/new at 2.5 and /sim/x at 3, so two changes over 3 - 2 = 1
  // second. The change at 3.5 lies outside the prefix and does not lengthen it.
  EXPECT_EQ(from.out,
            file +
                ": started 2025-05-01T10:00:00.000Z, prefix \"/\", 1.000 s, 3 keys, 2 in the snapshot, "
                "2 changes\n"
                "/sim/new string 1 (not in the snapshot)\n"
                "/sim/x double 1\n"
                "/sim/y double 0\n");
  const std::string bad = TempFile("bad.jsonl");
  std::ofstream(bad) << "{}\n";
  Result refused = Exec({kZelto, "play", "--summary", bad});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(bad + ":1: not a zelto recording"), std::string::npos) << refused.err;
}

TEST_F(RecordingTest, PlayFromAPointStartsWithTheTableAsItStoodThen) {
  const std::string file = TempFile("timeline.jsonl");
  std::ofstream(file) << kTimeline;
  // `heard` holds doubles only, so /sim/new shows up just in `table`. In the first case the last
  // change within the prefix is at 3, which gives (3 - 2) / 10 = 0.1 s; in the last it is 3 / 100
  // = 0.03 s. Starting at 100 is past the end: the final table is sent and nothing follows.
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, double> heard;  // the first value each key was written with
    std::map<std::string, std::string> table;
    double lasts;  // seconds, at least
  } cases[] = {
      {{"/sim/", "--from", "2", "--speed", "10"},
       {{"/sim/x", 2}, {"/sim/y", 2}},
       {{"/sim/x", "3"}, {"/sim/y", "2"}, {"/sim/new", "s:n"}},
       0.1},
      {{"--from", "1"},
       {{"/sim/x", 2}, {"/sim/y", 1}, {"/other/z", 1}},
       {{"/sim/x", "3"}, {"/sim/y", "2"}, {"/sim/new", "s:n"}, {"/other/z", "5"}},
       0},
      {{"/other/", "--from", "100"}, {{"/other/z", 5}}, {{"/other/z", "5"}}, 0},
      {{"/sim/", "--speed", "100"},
       {{"/sim/x", 1}, {"/sim/y", 1}},
       {{"/sim/x", "3"}, {"/sim/y", "2"}, {"/sim/new", "s:n"}},
       0.03},
  };
  for (const Case& c : cases) {
    ZELTO_Inst fresh = 0;
    const uint16_t port = FreshServer(&fresh);
    // New entries are included because a key's first write creates it on this empty server.
    // Attached before play starts, so no write is missed.
    Recorder heard(fresh, ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW, "/");
    std::vector<std::string> argv{kZelto, "--server", Url(port), "play", file};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto start = std::chrono::steady_clock::now();
    Result r = Exec(argv);
    const std::string what = c.options[0] + " " + c.options[1];
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), c.lasts)
        << what;
    std::map<std::string, double> first;
    for (const auto& call : heard.Calls())
      if (call.value->IsDouble()) first.try_emplace(call.key, call.value->GetDouble());
    EXPECT_EQ(first, c.heard) << what;
    std::map<std::string, std::string> table = Table(fresh, "/");
    // FreshServer put this entry there itself, so it is taken out before the table is compared
    // with what play has written.
    table.erase("/ostrel/driver_station/enabled");
    EXPECT_EQ(table, c.table) << what;
  }
}
}  // namespace
}  // namespace nettest
