// FailingWrites.cpp: the failing writes, through the library's test hook.
#include "support/FailingWrites.h"

#include <stdexcept>

#include "zelto/testing.h"

namespace testing_support {

FailingWrites::FailingWrites(const std::string& key, std::string what) {
  const ZELTO_Entry entry = zelto::GetEntry(zelto::GetDefaultInstance(), key);
  // Captures the counter by shared_ptr and not `this`, so the hook does not touch the object while
  // it is being destroyed.
  zelto::SetLocalWriteHookForTesting([entry, what = std::move(what), count = m_count](ZELTO_Entry written) {
    if (written != entry) return;
    // Counted first, because the throw leaves the hook.
    ++*count;
    throw std::runtime_error(what);
  });
}

FailingWrites::~FailingWrites() { zelto::SetLocalWriteHookForTesting({}); }

}  // namespace testing_support
