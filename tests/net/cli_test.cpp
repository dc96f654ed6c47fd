// Tests of the `zelto` command-line client against an in-process server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/NetFixture.h"
#include "support/Subprocess.h"

namespace nettest {
namespace {

using testing_support::RunToExit;
using testing_support::Subprocess;
using zelto::Value;

const std::string kZelto = std::string(DRIVORA_BIN_DIR) + "/zelto";

struct Result {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public NetFixture {
 protected:
  void SetUp() override {
    m_inst = NewInstance();
    Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(50));
    Put(m_inst, "/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(false));
    Put(m_inst, "/sim/name", Value::MakeString("two words"));
    Put(m_inst, "/ostrel/driver_station/enabled", Value::MakeBoolean(false));
    zelto::ServerOptions options;
    options.readOnlyPrefixes = {"/ostrel/"};
    m_port = StartServer(m_inst, options).GetPort();
  }

  std::vector<std::string> Args(std::vector<std::string> rest) const {
    std::vector<std::string> argv{kZelto, "--server", Url(m_port)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  static Result Exec(const std::vector<std::string>& argv) {
    Result r{};
    r.status = RunToExit(argv, &r.out, &r.err);
    return r;
  }

  ZELTO_Inst m_inst = 0;
  uint16_t m_port = 0;
};

TEST_F(CliTest, LsPrintsEntriesUnderAPrefix) {
  Result all = Exec(Args({"ls"}));
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "/ostrel/driver_station/enabled boolean false\n"
            "/sim/DS_CONTROL/mode/enabled? boolean false\n"
            "/sim/DS_CONTROL/timing_hz double 50.0\n"
            "/sim/name string \"two words\"\n");
  Result some = Exec(Args({"ls", "/sim/DS_CONTROL/", "--json"}));
  EXPECT_EQ(some.status, 0) << some.err;
  std::istringstream lines(some.out);
  std::string line;
  std::vector<nlohmann::json> objects;
  while (std::getline(lines, line)) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1], nlohmann::json::parse(R"({"key":"/sim/DS_CONTROL/timing_hz","kind":"double","value":50.0})"));
}

TEST_F(CliTest, GetPrintsOneEntryOrExitsOne) {
  Result hit = Exec(Args({"get", "/sim/DS_CONTROL/timing_hz"}));
  EXPECT_EQ(hit.status, 0) << hit.err;
  EXPECT_EQ(hit.out, "/sim/DS_CONTROL/timing_hz double 50.0\n");
  Result miss = Exec(Args({"get", "/sim/nothing"}));
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(miss.out, "");
  EXPECT_NE(miss.err.find("no such entry"), std::string::npos);
}

TEST_F(CliTest, SetWritesThroughToTheServerBeforeExiting) {
  struct Case {
    std::vector<std::string> args;
    const char* key;
    std::shared_ptr<Value> want;
  } cases[] = {
      {{"set", "/sim/DS_CONTROL/mode/enabled?", "true"}, "/sim/DS_CONTROL/mode/enabled?", Value::MakeBoolean(true)},
      {{"set", "/sim/DS_CONTROL/timing_hz", "0.1"}, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(0.1)},
      {{"set", "/sim/DS_CONTROL/timing_hz", "--", "-2.5"}, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(-2.5)},
      {{"set", "/sim/DS_CONTROL/timing_hz", "Infinity"}, "/sim/DS_CONTROL/timing_hz",
       Value::MakeDouble(std::numeric_limits<double>::infinity())},
      {{"set", "/sim/new", "hello there", "--kind", "string"}, "/sim/new", Value::MakeString("hello there")},
      {{"set", "--kind", "double", "/sim/name", "3"}, "/sim/name", Value::MakeDouble(3)},  // kind changes
  };
  for (const auto& c : cases) {
    Result r = Exec(Args(c.args));
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    auto got = Get(m_inst, c.key);
    ASSERT_TRUE(got) << c.key;
    EXPECT_TRUE(*got == *c.want) << c.args[2];
  }
}

TEST_F(CliTest, KeysAndStringsReachTheTerminalEscaped) {
  // Written in the server's own instance, which the server does not check; a
  // string may hold the same from any client. Right-to-left override, ESC,
  // C1 CSI, zero-width space, a backslash and a tag character; in the string
  // also BEL, a bidi isolate, DEL and C1 NEL.
  const std::string key = "/sim/spoof\xe2\x80\xae\x1b[2J\xc2\x9b\xe2\x80\x8b\\end\xf3\xa0\x80\x81";
  const std::string text =
      "a\x1b]0;title\x07\xe2\x81\xa6"
      "b\x7f\xc2\x85\xf3\xa0\x80\x81";
  Put(m_inst, key, Value::MakeString(text));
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
  auto entry = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(entry.is_object()) << json.out;
  EXPECT_EQ(entry["key"], key);
  EXPECT_EQ(entry["value"], text);

  // Messages naming a key.
  Result miss = Exec(Args({"get", "/sim/none\x1b[2J\xe2\x80\xae"}));
  EXPECT_EQ(miss.status, 1);
  EXPECT_TRUE(printableAscii(miss.err)) << miss.err;
  EXPECT_NE(miss.err.find(R"(/sim/none\u001b[2J\u202e)"), std::string::npos) << miss.err;
}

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
  };
  for (const auto& args : cases) {
    Result r = Exec(Args(args));
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << " " << (args.size() > 1 ? args[1] : "")
                           << ": " << r.err;
  }
  EXPECT_FALSE(Get(m_inst, "/sim/brand-new"));
  Result help = Exec({kZelto, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("watch"), std::string::npos);
}

TEST_F(CliTest, RefusalsAndUnreachableServersExitThree) {
  Result ro = Exec(Args({"set", "/ostrel/driver_station/enabled", "true"}));
  EXPECT_EQ(ro.status, 3);
  EXPECT_NE(ro.err.find("read_only"), std::string::npos) << ro.err;

  // Nothing listens on this port any more.
  uint16_t dead = 0;
  {
    zelto::ServerOptions o;
    o.port = 0;
    zelto::Server s(NewInstance(), o);
    ASSERT_TRUE(s.Start(nullptr));
    dead = s.GetPort();
  }
  Result gone = Exec({kZelto, "--server", Url(dead), "ls"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.err.find("cannot connect"), std::string::npos) << gone.err;

  zelto::ServerOptions locked;
  locked.token = "letmein";
  const uint16_t lockedPort = StartServer(NewInstance(), locked).GetPort();
  const std::string tokenFile = ::testing::TempDir() + "zelto-token-" + std::to_string(::getpid());
  std::ofstream(tokenFile) << "wrong\n";
  Result refused = Exec({kZelto, "--server", Url(lockedPort), "--token-file", tokenFile, "ls"});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;
  std::ofstream(tokenFile) << "letmein\n";
  Result allowed = Exec({kZelto, "--server", Url(lockedPort), "--token-file", tokenFile, "ls"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  ::unlink(tokenFile.c_str());
}

TEST_F(CliTest, ServerComesFromTheEnvironment) {
  Result r{};
  r.status = RunToExit({"/usr/bin/env", "ZELTO_SERVER=" + Url(m_port), kZelto, "get", "/sim/name"}, &r.out, &r.err);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/sim/name string \"two words\"\n");
}

TEST_F(CliTest, WatchPrintsChangesUntilTerminated) {
  Subprocess watch(Args({"--json", "watch", "/sim/"}));
  // The watcher may not be listening yet: keep changing the value until it reports one.
  std::optional<std::string> line;
  for (int i = 0; i < 200 && !line; ++i) {
    Put(m_inst, "/sim/DS_CONTROL/timing_hz", Value::MakeDouble(100 + i));
    zelto::Flush(m_inst);
    line = watch.WaitForLine("timing_hz", 50ms);
  }
  ASSERT_TRUE(line) << watch.Stderr();
  auto first = nlohmann::json::parse(*line);
  EXPECT_EQ(first["kind"], "double");
  EXPECT_GE(first["value"].get<double>(), 100);
  Put(m_inst, "/ostrel/driver_station/enabled", Value::MakeBoolean(true));  // outside the prefix
  Put(m_inst, "/sim/name", Value::MakeString("changed"));
  zelto::Flush(m_inst);
  ASSERT_TRUE(watch.WaitForLine("changed"));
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
  m_servers.clear();
  EXPECT_EQ(watch.Wait(), 3);
  EXPECT_NE(watch.Stderr().find("connection lost"), std::string::npos) << watch.Stderr();
}

}  // namespace
}  // namespace nettest
