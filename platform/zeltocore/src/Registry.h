// Registry.h: finds the instance behind a handle.
#pragma once

#include <cstdint>
#include <memory>

#include "Instance.h"

namespace zelto::detail {

// The instance with that index, or null when it does not exist (any more).
std::shared_ptr<Instance> FindInstance(uint32_t index);
uint32_t DefaultInstanceIndex();
uint32_t CreateInstanceIndex();
void DestroyInstanceIndex(uint32_t index);

}  // namespace zelto::detail
