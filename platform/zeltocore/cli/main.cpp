// main.cpp: zelto, the command-line client: lists, reads, writes and watches
// the entries of a zelto server through a local mirror (zelto::Client).
//
// Exit status: 0 success, 1 no such entry, 2 usage error (a bad value
// included), 3 cannot connect or the server refused (token, read-only, ...),
// 4 the server took the write but its value settled on another one.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "net/MessageCodec.h"
#include "zelto/client.h"
#include "zelto/peer.h"
#include "zelto/token.h"
#include "zelto/zelto.h"

namespace {

constexpr int kOk = 0;
constexpr int kNoEntry = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kSettledElsewhere = 4;

constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr auto kSyncWait = std::chrono::seconds(5);
constexpr size_t kMaxStringBytes = 4096;

std::mutex g_outMutex;  // keeps lines whole when listener and main thread print

void AppendEscape(std::string* out, const char* lead, uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*x", lead, digits, static_cast<unsigned>(value));
  out->append(text);
}

bool Unsafe(char32_t c) { return zelto::net::UnsafeCharOf(c) != zelto::net::UnsafeChar::kNone; }

// A key or a message as the terminal gets it: the server's own keys are not
// checked, and its messages may quote what a client sent. Every character
// UnsafeCharOf flags becomes an escape (\u202e, \U000e0001 past U+FFFF), a byte that is
// not UTF-8 becomes \xff, and a backslash is doubled, so that no key prints
// as another key's escaped form.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = zelto::net::NextUtf8(text, &pos);
    if (!c) {
      AppendEscape(&out, "\\x", static_cast<unsigned char>(text[at]), 2);
    } else if (*c == '\\') {
      out += "\\\\";
    } else if (Unsafe(*c)) {
      AppendEscape(&out, *c > 0xFFFF ? "\\U" : "\\u", *c, *c > 0xFFFF ? 8 : 4);
    } else {
      out.append(text, at, pos - at);
    }
  }
  return out;
}

// JSON text with the characters UnsafeCharOf flags written as JSON escapes;
// the JSON writer escapes C0 controls itself but leaves DEL, C1 and format
// characters raw. It stays valid JSON of the same meaning: outside its
// strings JSON text is ASCII.
std::string PrintableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t pos = 0; pos < json.size();) {
    const size_t at = pos;
    const std::optional<char32_t> c = zelto::net::NextUtf8(json, &pos);
    if (!c) {
      out += "\\ufffd";  // the writer replaces ill-formed UTF-8: not reached
    } else if (*c > 0xFFFF && Unsafe(*c)) {
      const char32_t v = *c - 0x10000;
      AppendEscape(&out, "\\u", 0xD800 + (v >> 10), 4);
      AppendEscape(&out, "\\u", 0xDC00 + (v & 0x3FF), 4);
    } else if (Unsafe(*c)) {
      AppendEscape(&out, "\\u", *c, 4);
    } else {
      out.append(json, at, pos - at);
    }
  }
  return out;
}

// A value as the CLI prints it: true/false, a double as the protocol writes
// it, a string quoted with JSON's escapes.
std::string ValueText(const zelto::Value& value) {
  switch (value.type()) {
    case ZELTO_BOOLEAN:
      return value.GetBoolean() ? "true" : "false";
    case ZELTO_DOUBLE:
      return zelto::net::FormatDouble(value.GetDouble());
    default:
      return PrintableJson(
          nlohmann::json(value.GetString()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void PrintEntry(const std::string& key, const zelto::Value& value, bool json) {
  std::string line;
  if (json) {
    line = PrintableJson(zelto::net::EncodeEntry(key, value));
  } else {
    line = Printable(key) + " " + std::string(zelto::net::KindName(value.type())) + " " + ValueText(value);
  }
  std::lock_guard lock(g_outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// VALUE as a value of `kind`, or null when it is not one.
std::shared_ptr<zelto::Value> ParseValue(ZELTO_Type kind, const std::string& text, std::string* why) {
  switch (kind) {
    case ZELTO_BOOLEAN:
      if (text == "true" || text == "1") return zelto::Value::MakeBoolean(true);
      if (text == "false" || text == "0") return zelto::Value::MakeBoolean(false);
      *why = "a boolean is true, false, 1 or 0";
      return nullptr;
    case ZELTO_DOUBLE: {
      if (text == "NaN") return zelto::Value::MakeDouble(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return zelto::Value::MakeDouble(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return zelto::Value::MakeDouble(-std::numeric_limits<double>::infinity());
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        *why = "not a number (use NaN, Infinity or -Infinity for those)";
        return nullptr;
      }
      return zelto::Value::MakeDouble(d);
    }
    case ZELTO_STRING:
      if (text.size() > kMaxStringBytes) {
        *why = "strings are limited to " + std::to_string(kMaxStringBytes) + " bytes";
        return nullptr;
      }
      return zelto::Value::MakeString(text);
    default:
      *why = "unknown kind";
      return nullptr;
  }
}

struct Session {
  ZELTO_Inst inst = 0;
  std::unique_ptr<zelto::Client> client;
  std::atomic<int> refusals{0};  // errors the server sent
};

int Connect(Session& s, const std::string& url, const std::string& token, bool console) {
  s.inst = zelto::CreateInstance();
  zelto::ClientOptions options;
  options.url = url;
  options.token = token;
  options.name = "zelto-cli";
  options.reconnect = false;
  options.console = console;
  s.client = std::make_unique<zelto::Client>(s.inst, options);
  s.client->SetErrorHandler([&s](const zelto::ServerError& e) {
    ++s.refusals;
    std::lock_guard lock(g_outMutex);
    std::fprintf(stderr, "zelto: server error %s%s%s: %s\n", Printable(e.code).c_str(),
                 e.key.empty() ? "" : " for ", Printable(e.key).c_str(), Printable(e.message).c_str());
  });
  s.client->Start();
  if (!s.client->WaitForSnapshot(kConnectWait)) {
    std::string why = s.client->GetLastError();
    std::fprintf(stderr, "zelto: cannot connect to %s: %s\n", Printable(url).c_str(),
                 why.empty() ? "timed out" : Printable(why).c_str());
    return kNoServer;
  }
  return kOk;
}

int RunSet(Session& s, const std::string& key, const std::string& text, const std::string& kindName) {
  if (auto why = zelto::net::CheckKey(key, 255)) {
    std::fprintf(stderr, "zelto: bad key \"%s\": %s\n", Printable(key).c_str(), why->c_str());
    return kUsage;
  }
  ZELTO_Entry entry = zelto::GetEntry(s.inst, key);
  ZELTO_Type kind = ZELTO_UNASSIGNED;
  if (!kindName.empty()) {
    kind = zelto::net::KindFromName(kindName);
  } else if (auto current = zelto::GetEntryValue(entry)) {
    kind = current->type();
  } else {
    std::fprintf(stderr, "zelto: %s does not exist yet: give its kind with --kind\n", Printable(key).c_str());
    return kUsage;
  }
  std::string why;
  auto value = ParseValue(kind, text, &why);
  if (!value) {
    std::fprintf(stderr, "zelto: bad %s value \"%s\": %s\n", std::string(zelto::net::KindName(kind)).c_str(),
                 Printable(text).c_str(), why.c_str());
    return kUsage;
  }
  zelto::WriteResult result;
  if (!s.client->Write({zelto::RemoteWrite{key, value}}, kSyncWait, &result)) {
    std::string last = s.client->GetLastError();
    std::fprintf(stderr, "zelto: the server did not confirm the write%s%s\n", last.empty() ? "" : ": ",
                 Printable(last).c_str());
    return kNoServer;
  }
  std::lock_guard lock(g_outMutex);
  for (const zelto::ServerError& e : result.errors)
    std::fprintf(stderr, "zelto: refused: %s%s%s: %s\n", Printable(e.code).c_str(),
                 e.key.empty() ? "" : " for ", Printable(e.key).c_str(), Printable(e.message).c_str());
  if (!result.errors.empty() || result.refused != 0) return kNoServer;
  for (const auto& settled : result.settled) {
    std::fprintf(stderr, "zelto: %s settled on %s %s%s%s%s\n", Printable(settled.key).c_str(),
                 std::string(zelto::net::KindName(settled.value->type())).c_str(),
                 ValueText(*settled.value).c_str(), settled.reason.empty() ? "" : " (",
                 Printable(settled.reason).c_str(), settled.reason.empty() ? "" : ")");
  }
  return result.settled.empty() ? kOk : kSettledElsewhere;
}

// Keeps the connection until SIGINT or SIGTERM (0) or until it is lost (3).
// The signals must be blocked in every thread (see main).
int HoldConnection(Session& s, const sigset_t& signals) {
  const pthread_t mainThread = pthread_self();
  s.client->SetConnectionHandler([mainThread](bool connected) {
    if (!connected) pthread_kill(mainThread, SIGUSR1);
  });
  int result = kOk;
  if (s.client->IsConnected()) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig == SIGUSR1) {
      std::string why = s.client->GetLastError();
      std::fprintf(stderr, "zelto: connection lost%s%s\n", why.empty() ? "" : ": ", Printable(why).c_str());
      result = kNoServer;
    }
  } else {
    result = kNoServer;
  }
  s.client->Stop();
  return result;
}

int RunWatch(Session& s, const std::string& prefix, bool json, const sigset_t& signals) {
  auto listener = zelto::AddPrefixListener(
      s.inst, prefix,
      [json](const zelto::EntryNotification& n) {
        if (n.value) PrintEntry(n.name, *n.value, json);
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW);
  const int result = HoldConnection(s, signals);
  zelto::RemoveEntryListener(listener);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zelto: lists, reads, writes and watches the entries of a zelto server."};
  app.footer(
      "Exit status: 0 success, 1 no such entry, 2 usage error, 3 cannot connect or refused by the server,\n"
      "4 set: the server took the value but it settled on another (printed on stderr with the reason).\n"
      "VALUE: booleans true, false, 1, 0; doubles as numbers or NaN, Infinity, -Infinity (use -- before a\n"
      "negative number).");
  const char* env = std::getenv("ZELTO_SERVER");
  std::string server = env != nullptr && *env != '\0' ? env : "ws://127.0.0.1:5810/zelto";
  std::string tokenFile;
  bool json = false;
  app.add_option("--server", server, "WebSocket URL of the server ($ZELTO_SERVER, else ws://127.0.0.1:5810/zelto)");
  app.add_option("--token-file", tokenFile, "file holding the server's access token");
  app.add_flag("--json", json, "print one JSON object per line");
  bool console = false;
  app.add_flag("--console", console,
               "declare this client a console: when it goes (exits, is killed or stops answering) after it\n"
               "enabled the robot or started a match, the server disables it; see set --hold");
  app.require_subcommand(1);
  app.fallthrough();

  std::string prefix;
  std::string key;
  std::string value;
  std::string kind;
  CLI::App* ls = app.add_subcommand("ls", "list the entries under PREFIX (all by default)");
  ls->add_option("PREFIX", prefix, "key prefix");
  CLI::App* get = app.add_subcommand("get", "print one entry (exit 1 when there is none)");
  get->add_option("KEY", key, "full key")->required();
  CLI::App* set = app.add_subcommand(
      "set", "write one entry and wait until the server has handled it; exit 4 when it settled on another value");
  set->add_option("KEY", key, "full key")->required();
  set->add_option("VALUE", value, "the new value")->required();
  set->add_option("--kind", kind, "boolean, double or string (default: the entry's kind)")
      ->check(CLI::IsMember({"boolean", "double", "string"}));
  bool hold = false;
  set->add_flag("--hold", hold,
                "stay connected after the write until interrupted; with --console, the robot is disabled when\n"
                "this process goes (interrupted, killed or frozen)");
  CLI::App* watch = app.add_subcommand("watch", "print each change under PREFIX until interrupted");
  watch->add_option("PREFIX", prefix, "key prefix");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kOk : kUsage;
  }

  std::string token, tokenError;
  if (!tokenFile.empty() && !zelto::ReadTokenFile(tokenFile, &token, &tokenError)) {
    std::fprintf(stderr, "zelto: %s\n", tokenError.c_str());
    return kUsage;
  }

  // watch waits for a signal with sigwait: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  if (watch->parsed() || (set->parsed() && hold)) pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Session s;
  if (int rc = Connect(s, server, token, console); rc != kOk) return rc;

  int rc = kOk;
  if (ls->parsed()) {
    for (const zelto::EntryInfo& e : zelto::GetEntries(s.inst, prefix)) PrintEntry(e.name, *e.value, json);
  } else if (get->parsed()) {
    auto v = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
    if (v) {
      PrintEntry(key, *v, json);
    } else {
      std::fprintf(stderr, "zelto: no such entry: %s\n", Printable(key).c_str());
      rc = kNoEntry;
    }
  } else if (set->parsed()) {
    rc = RunSet(s, key, value, kind);
    if (hold && (rc == kOk || rc == kSettledElsewhere)) {
      const int held = HoldConnection(s, signals);
      if (held != kOk) rc = held;
    }
  } else if (watch->parsed()) {
    rc = RunWatch(s, prefix, json, signals);
  }
  s.client->Stop();
  return rc;
}
