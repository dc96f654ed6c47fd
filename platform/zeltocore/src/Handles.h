// Handles.h: how instance, entry and listener handles are packed.
//
// A handle carries its instance's index in the top bits so that a call given
// only a handle finds its instance; the low bits are an index local to that
// instance, starting at 1. Instance indices are never reused, so a handle of
// a destroyed instance stays invalid.
#pragma once

#include <cstdint>

namespace zelto::detail {

inline constexpr uint32_t kLocalBits = 20;
inline constexpr uint32_t kLocalMask = (1u << kLocalBits) - 1;
inline constexpr uint32_t kMaxInstances = (1u << (32 - kLocalBits)) - 1;

inline uint32_t MakeHandle(uint32_t inst, uint32_t local) { return (inst << kLocalBits) | local; }
inline uint32_t InstanceOf(uint32_t handle) { return handle >> kLocalBits; }
inline uint32_t LocalOf(uint32_t handle) { return handle & kLocalMask; }

}  // namespace zelto::detail
