// Failures.h: what a plug-in does with a failure at its two edges, the
// host's call of its entry point and the table library's calls of its
// listeners: it stops the failure there and tells stderr of it. Shared by the
// driver-station and joystick plug-ins.
#pragma once

#include <cstdio>
#include <exception>
#include <iostream>
#include <utility>

#include "zelto/zelto.h"

namespace drivora {

// The body of an entry point: prints "<plugin> Initializing.", runs start()
// and prints "<plugin> Initialized!", then returns 0. When start() throws it
// tells stderr why and returns 1 instead, which the host reports as a failed
// load before it unloads the library; so start() must leave nothing running
// when it throws. No exception leaves: an extern "C" function that let one
// through would end the host.
template <class Start>
int RunEntryPoint(const char* plugin, Start&& start) noexcept {
  try {
    std::cout << plugin << " Initializing." << std::endl;
    std::forward<Start>(start)();
    std::cout << plugin << " Initialized!" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot start: %s\n", plugin, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: cannot start: an exception that is not a std::exception\n", plugin);
  }
  return 1;
}

// A listener that runs body and lets no failure leave it, such as memory
// exhaustion while a value is made: the library's dispatcher thread serves
// every other listener too. The plug-in's state stays as far as body got.
// The listener's first failure is told on stderr with the entry and what was
// thrown; later ones are not, so one that fails on every call is seen without
// flooding the log. `plugin` must outlive the listener (a string literal).
// The library calls a listener on one thread at a time, which is all that
// the flag it keeps needs.
inline zelto::EntryListenerCallback ReportingFailures(const char* plugin, zelto::EntryListenerCallback body) {
  return [plugin, body = std::move(body), reported = false](const zelto::EntryNotification& event) mutable {
    auto report = [&](const char* reason) {
      if (reported) return;
      reported = true;
      std::fprintf(stderr, "%s: the listener of %s failed: %s (its later failures are not reported)\n",
                   plugin, event.name.c_str(), reason);
    };
    try {
      body(event);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("an exception that is not a std::exception");
    }
  };
}

}  // namespace drivora
