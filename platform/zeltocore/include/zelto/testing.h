// testing.h: a hook for tests that must make a write land at one exact point.
#pragma once

#include <functional>

#include "zelto/zelto.h"

namespace zelto {

// Called on the writer's thread at the start of every local write
// (SetEntryTypeValue, SetEntryTypeValueIf) to any instance, before the
// instance's lock is taken, with the entry being written. A test uses it to
// land another client's write between a listener's decision and its write.
// An empty hook removes it. Not for use outside tests: it costs a lock per
// local write while set.
ZELTO_API void SetLocalWriteHookForTesting(std::function<void(ZELTO_Entry entry)> hook);

}  // namespace zelto
