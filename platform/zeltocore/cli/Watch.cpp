// Watch.cpp: zelto watch.
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>

#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Text.h"

namespace zelto::cli {

namespace {

// Prints changes under a prefix from a listener, while RunWatch waits for an interrupt, a lost
// connection, the deadline or the requested count. CheckWatchFormat vets a --format string against
// kPlaceholders; Formatted expands it later and reports no errors, so both must know the same
// letters. The listener holds g_outMutex while it tests the count, updates the last values and
// prints, and it ends the wait through waiter.Done().
constexpr char kPlaceholders[] = "ktvTs%";

// A change as --format says, checked by CheckWatchFormat.
std::string Formatted(const std::string& format, const std::string& key, const Value& value,
                      std::chrono::system_clock::time_point at) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // The test for the last position keeps the format[++i] below within the string.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'k':
        out += Printable(key);
        break;
      case 't':
        out += zelto::KindName(value.type());
        break;
      case 'v':
        out += ValueText(value);
        break;
      case 'T':
        out += UtcText(at);
        break;
      case 's': {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        char text[32];
        std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        out += text;
        break;
      }
      // "%%" ends up here and gives a single %.
      default:
        out += '%';
    }
  }
  return out;
}

}  // namespace

bool CheckWatchFormat(const std::string& format, std::string* why) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 == format.size() ||
        std::string_view(kPlaceholders).find(format[i + 1]) == std::string_view::npos) {
      *why = (i + 1 == format.size() ? std::string("a lone % at the end")
                                     : "an unknown placeholder %" + Printable(format.substr(i + 1, 1))) +
             ": %k key, %t kind, %v value, %T time in UTC, %s seconds since 1970, %% a %";
      return false;
    }
    // Steps over the letter so that the second % of "%%" does not start a placeholder: "%%k" is
    // accepted and prints as %k.
    ++i;
  }
  return true;
}

int RunWatch(Session& s, const WatchOptions& o, Waiter& waiter) {
  // Guarded by g_outMutex: the last value shown of each key, for
  // --changes-only, and how many changes were printed.
  std::map<std::string, std::string> shown;
  int64_t printed = 0;
  // The current values come first, delivered in the same order as changes,
  // so none is missed or comes before an older one. Without --initial they
  // only tell --changes-only what is there.
  auto listener = zelto::AddPrefixListener(
      s.inst, o.prefix,
      [&](const zelto::EntryNotification& n) {
        const bool current = (n.flags & ZELTO_NOTIFY_IMMEDIATE) != 0;
        drivora::MutexLock lock(g_outMutex);
        // Changes can still arrive between Done() and the removal of the listener; they must not
        // be printed past the count.
        if (o.count > 0 && printed >= o.count) return;
        if (o.changesOnly) {
          // The kind is part of the comparison, so a value that changes kind but prints the same
          // text still counts as a change.
          std::string text = std::string(zelto::KindName(n.value->type())) + " " + ValueText(*n.value);
          auto [it, fresh] = shown.try_emplace(n.name, text);
          if (!current && !fresh && it->second == text) return;
          it->second = std::move(text);
        }
        // Comes after the map is updated: without --initial the current value is remembered
        // unprinted, and a later write of the same value is recognised as no change.
        if (current && !o.initial) return;
        std::string line;
        if (!o.format.empty()) {
          line = Formatted(o.format, n.name, *n.value, std::chrono::system_clock::now());
        } else if (o.timestamps) {
          const std::string stamp = UtcNow();
          // Dropping the first character removes the opening brace of EntryText's object, so that
          // "time" becomes its first member.
          line = o.json ? "{\"time\":\"" + stamp + "\"," + EntryText(n.name, *n.value, true).substr(1)
                        : stamp + " " + EntryText(n.name, *n.value, false);
        } else {
          line = EntryText(n.name, *n.value, o.json);
        }
        PrintLine(stdout, line);
        // The short circuit keeps current values out of the count. With a count of 0 this never
        // calls Done(), as printed is at least 1 when compared.
        if (!current && ++printed == o.count) waiter.Done();
      },
      ZELTO_NOTIFY_UPDATE | ZELTO_NOTIFY_NEW | ZELTO_NOTIFY_IMMEDIATE);
  std::optional<Clock::time_point> deadline;
  if (o.timeout > 0)
    deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  int rc = kOk;
  if (!WatchConnection(s, waiter)) {
    rc = ReportLost(s);
  } else {
    switch (waiter.Wait(deadline)) {
      case Waiter::kLost:
        rc = ReportLost(s);
        break;
      case Waiter::kDeadline: {
        // The listener is still registered and may change printed, so it is read under the lock.
        drivora::MutexLock lock(g_outMutex);
        char text[64];
        std::snprintf(text, sizeof text, "watch: %g s passed first (%lld changes printed)", o.timeout,
                      static_cast<long long>(printed));
        PrintError(error::kTimeout, text, {{"changes", printed}});
        rc = kTimedOut;
        break;
      }
      // An interrupt and a reached count both leave rc at kOk.
      default:
        break;
    }
  }
  // The listener captures shown, printed, o and waiter by reference, so it has to go before this
  // function returns.
  zelto::RemoveEntryListener(listener);
  return rc;
}

}  // namespace zelto::cli
