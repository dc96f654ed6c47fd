// Ls.cpp: zelto ls.
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Text.h"

namespace zelto::cli {

// Prints the entries under a prefix, one per line. The list is fetched before g_outMutex is taken,
// and one lock around the loop keeps the listing in one piece.
int RunLs(Session& s, const std::string& prefix, bool keysOnly, bool json) {
  const std::vector<EntryInfo> entries = GetEntries(s.inst, prefix);
  drivora::MutexLock lock(g_outMutex);
  for (const EntryInfo& e : entries)
    PrintLine(stdout, keysOnly ? (json ? PrintableJson(nlohmann::json(e.name).dump()) : Printable(e.name))
                               : EntryText(e.name, *e.value, json));
  return kOk;
}

}  // namespace zelto::cli
