// Get.cpp: zelto get.
#include <cstdio>

#include "Commands.h"
#include "ExitStatus.h"
#include "Output.h"
#include "Suggest.h"
#include "Text.h"

namespace zelto::cli {

int RunGet(Session& s, const std::string& key, bool raw, bool json) {
  auto v = zelto::GetEntryValue(zelto::GetEntry(s.inst, key));
  if (!v) {
    std::fprintf(stderr, "zelto: no such entry %s%s\n", Printable(key).c_str(),
                 DidYouMean(s.inst, key).c_str());
    return kNoEntry;
  }
  drivora::MutexLock lock(g_outMutex);
  PrintLine(stdout, raw ? RawText(*v, json) : EntryText(key, *v, json));
  return kOk;
}

}  // namespace zelto::cli
