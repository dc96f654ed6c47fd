// Registry.cpp: the process-wide table of instances.
//
// The registry is allocated once and never freed, so the default instance
// outlives every static object, in any library, that may still call into it
// while the process exits.
#include "Registry.h"

#include <vector>

#include "Handles.h"
#include "drivora/thread_safety.h"

namespace zelto::detail {

namespace {

struct Registry {
  drivora::Mutex mutex;
  std::vector<std::shared_ptr<Instance>> instances GUARDED_BY(mutex){nullptr};  // index 0 unused
  uint32_t defaultIndex GUARDED_BY(mutex) = 0;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

std::shared_ptr<Instance> FindInstance(uint32_t index) {
  Registry& r = TheRegistry();
  drivora::MutexLock lock(r.mutex);
  if (index == 0 || index >= r.instances.size()) return nullptr;
  return r.instances[index];
}

uint32_t DefaultInstanceIndex() {
  Registry& r = TheRegistry();
  drivora::MutexLock lock(r.mutex);
  if (r.defaultIndex == 0) {
    uint32_t index = static_cast<uint32_t>(r.instances.size());
    r.instances.push_back(std::make_shared<Instance>(index));
    r.defaultIndex = index;
  }
  return r.defaultIndex;
}

uint32_t CreateInstanceIndex() {
  Registry& r = TheRegistry();
  drivora::MutexLock lock(r.mutex);
  if (r.instances.size() > kMaxInstances) return 0;
  uint32_t index = static_cast<uint32_t>(r.instances.size());
  r.instances.push_back(std::make_shared<Instance>(index));
  return index;
}

void DestroyInstanceIndex(uint32_t index) {
  std::shared_ptr<Instance> doomed;
  {
    Registry& r = TheRegistry();
    drivora::MutexLock lock(r.mutex);
    if (index == 0 || index >= r.instances.size() || index == r.defaultIndex) return;
    doomed = std::move(r.instances[index]);
  }
  // Joined outside the registry lock: a listener still running may look up
  // its instance.
  if (doomed) doomed->Stop();
}

}  // namespace zelto::detail
