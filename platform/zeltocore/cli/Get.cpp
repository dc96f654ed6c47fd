// Get.cpp: zelto get.
#include "Commands.h"
#include "Errors.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Suggest.h"
#include "Text.h"

namespace zelto::cli {

// Looks up one key and prints its value to stdout, or reports the missing key. ReportError takes
// g_outMutex itself, so the lock is taken only after that branch.
int RunGet(Session& s, const std::string& key, bool raw, bool json) {
  auto v = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
  if (!v) {
    ReportError(error::kNoSuchEntry, "no such entry " + Printable(key) + DidYouMean(s.inst, key),
                {{"key", key}});
    return kNoEntry;
  }
  drivora::MutexLock lock(g_outMutex);
  PrintLine(stdout, raw ? RawText(*v, json) : EntryText(key, *v, json));
  return kOk;
}

}  // namespace zelto::cli
