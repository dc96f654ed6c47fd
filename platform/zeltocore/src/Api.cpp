// Api.cpp: the free functions of zelto.h and peer.h, routed by handle.
#include <atomic>
#include <functional>

#include "Handles.h"
#include "Registry.h"
#include "drivora/thread_safety.h"
#include "zelto/peer.h"
#include "zelto/testing.h"
#include "zelto/zelto.h"

namespace zelto {

using detail::FindInstance;
using detail::InstanceOf;
using detail::LocalOf;
using detail::MakeHandle;

// Turns calls that carry only a handle into calls on one Instance: the top bits of the handle pick
// the instance, the low bits become its local index, and handles given back are packed the same
// way. When no instance is found, the call ends with false, 0, null or an empty result. Local
// writes pass the test hook first, while writes from peers go straight to ApplyRemote. The state
// kept here is the hook and the peer id counter.
ZELTO_Inst GetDefaultInstance() { return detail::DefaultInstanceIndex(); }
ZELTO_Inst CreateInstance() { return detail::CreateInstanceIndex(); }
void DestroyInstance(ZELTO_Inst inst) { detail::DestroyInstanceIndex(inst); }

ZELTO_Entry GetEntry(ZELTO_Inst inst, std::string_view key) {
  auto instance = FindInstance(inst);
  if (!instance) return 0;
  uint32_t local = instance->GetEntry(key);
  // A local index of 0 must not be packed: for instance 1 it would give 0x100000, which callers
  // would take for a handle. Local index 3 gives 0x100003.
  return local == 0 ? 0 : MakeHandle(inst, local);
}

std::string GetEntryName(ZELTO_Entry entry) {
  auto instance = FindInstance(InstanceOf(entry));
  return instance ? instance->GetEntryName(LocalOf(entry)) : std::string();
}

ZELTO_Inst GetInstanceFromHandle(ZELTO_Entry entry) {
  // Checks only the instance part, so a handle whose entry does not exist still yields its
  // instance.
  return FindInstance(InstanceOf(entry)) ? InstanceOf(entry) : 0;
}

std::shared_ptr<const Value> GetEntryValue(ZELTO_Entry entry) {
  auto instance = FindInstance(InstanceOf(entry));
  return instance ? instance->GetValue(LocalOf(entry)) : nullptr;
}

ZELTO_Type GetEntryType(ZELTO_Entry entry) {
  auto value = GetEntryValue(entry);
  return value ? value->type() : ZELTO_UNASSIGNED;
}

namespace {

// The test hook of testing.h. g_hookSet keeps the lock off every write while
// no hook is set.
std::atomic<bool> g_hookSet{false};
drivora::Mutex g_hookMutex;
std::function<void(ZELTO_Entry)> g_hook GUARDED_BY(g_hookMutex);

void RunLocalWriteHook(ZELTO_Entry entry) {
  if (!g_hookSet.load(std::memory_order_acquire)) return;
  std::function<void(ZELTO_Entry)> hook;
  {
    drivora::MutexLock lock(g_hookMutex);
    // Copied so that the hook runs without the lock and may set or remove the hook itself. A local
    // write made by the hook runs the hook again, so it has to end that recursion itself.
    hook = g_hook;
  }
  // The hook may have been removed since the flag was read, and calling an empty function would
  // throw.
  if (hook) hook(entry);
}

}  // namespace

void SetLocalWriteHookForTesting(std::function<void(ZELTO_Entry)> hook) {
  drivora::MutexLock lock(g_hookMutex);
  // Must come before the move, which empties the parameter. A writer that sees the flag early
  // waits on the mutex until the hook is in place.
  g_hookSet.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

bool SetEntryTypeValue(ZELTO_Entry entry, std::shared_ptr<Value> value) {
  RunLocalWriteHook(entry);
  auto instance = FindInstance(InstanceOf(entry));
  return instance && instance->SetLocal(LocalOf(entry), std::move(value));
}

bool SetEntryTypeValues(ZELTO_Inst inst, std::vector<std::pair<ZELTO_Entry, std::shared_ptr<Value>>> writes) {
  auto instance = FindInstance(inst);
  if (!instance) return false;
  std::vector<std::pair<uint32_t, std::shared_ptr<const Value>>> mine;
  mine.reserve(writes.size());
  for (auto& [entry, value] : writes) {
    RunLocalWriteHook(entry);
    // Without this test, entry 5 of instance 2 would be written to entry 5 of the given instance,
    // as only the local index is passed on.
    if (InstanceOf(entry) == inst) mine.emplace_back(LocalOf(entry), std::move(value));
  }
  instance->SetLocalBatch(std::move(mine));
  return true;
}

bool SetEntryTypeValueIf(ZELTO_Entry entry, const std::shared_ptr<const Value>& expected,
                         std::shared_ptr<Value> value, std::string_view reason) {
  RunLocalWriteHook(entry);
  auto instance = FindInstance(InstanceOf(entry));
  // A null expected is refused here because SetLocal would find it equal to the null value of an
  // entry never written, and would write.
  return instance && expected && instance->SetLocal(LocalOf(entry), std::move(value), &expected, reason);
}

std::vector<EntryInfo> GetEntries(ZELTO_Inst inst, std::string_view prefix) {
  auto instance = FindInstance(inst);
  return instance ? instance->List(prefix) : std::vector<EntryInfo>();
}

ZELTO_EntryListener AddEntryListener(ZELTO_Entry entry, EntryListenerCallback callback, unsigned mask) {
  auto instance = FindInstance(InstanceOf(entry));
  // AddListener takes index 0 to mean a prefix listener, and with the empty prefix passed below it
  // would hear every entry.
  if (!instance || LocalOf(entry) == 0) return 0;
  uint32_t id = instance->AddListener(LocalOf(entry), {}, std::move(callback), mask);
  return id == 0 ? 0 : MakeHandle(InstanceOf(entry), id);
}

ZELTO_EntryListener AddPrefixListener(ZELTO_Inst inst, std::string_view prefix,
                                      EntryListenerCallback callback, unsigned mask) {
  auto instance = FindInstance(inst);
  if (!instance) return 0;
  // The prefix is compared as plain text, so "/robot/arm" also matches "/robot/arm2/angle".
  uint32_t id = instance->AddListener(0, prefix, std::move(callback), mask);
  return id == 0 ? 0 : MakeHandle(inst, id);
}

void RemoveEntryListener(ZELTO_EntryListener listener) {
  // Waits for a running callback unless called on the dispatcher thread, so the caller must not
  // hold a lock that the callback needs.
  if (auto instance = FindInstance(InstanceOf(listener))) instance->RemoveListener(LocalOf(listener));
}

void Flush(ZELTO_Inst) {
  // Nothing waits on a schedule: the publisher takes every change as soon as
  // its current round, if any, ends.
}

PeerId NewPeerId() {
  static std::atomic<PeerId> next{1};
  // Relaxed order is enough: the ids only have to differ, and they order no other data.
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool ApplyRemoteWrites(ZELTO_Inst inst, PeerId origin, const std::vector<RemoteWrite>& writes, bool notify) {
  auto instance = FindInstance(inst);
  // StoreLocked treats kLocalPeer as this instance's own write, which listeners without
  // ZELTO_NOTIFY_LOCAL do not hear.
  if (!instance || origin == kLocalPeer) return false;
  instance->ApplyRemote(origin, writes, notify);
  return true;
}

bool ApplyRemoteWritesThen(ZELTO_Inst inst, PeerId origin, const std::vector<RemoteWrite>& writes,
                           std::function<void()> handled, bool urgent) {
  auto instance = FindInstance(inst);
  if (!instance || origin == kLocalPeer) return false;
  // With no listener call queued, handled runs on this thread before the return; otherwise the
  // dispatcher runs it after those calls. If the instance stops first, a queued one is dropped
  // without running.
  instance->ApplyRemote(origin, writes, true, std::move(handled), urgent);
  return true;
}

bool ApplyRemoteWritesThen(ZELTO_Inst inst, PeerId origin, const std::vector<RemoteWrite>& writes,
                           std::function<void()> handled, WriteUrgency urgency) {
  auto instance = FindInstance(inst);
  if (!instance || origin == kLocalPeer) return false;
  // kUrgent moves the listener calls ahead and hastens the feed; kPrompt only hastens the feed.
  instance->ApplyRemote(origin, writes, true, std::move(handled), urgency == WriteUrgency::kUrgent,
                        urgency == WriteUrgency::kPrompt);
  return true;
}

std::optional<std::string> GetCorrectionReason(ZELTO_Entry entry, const Value& written) {
  auto instance = FindInstance(InstanceOf(entry));
  // The written value is matched by address, so an equal copy finds no reason.
  return instance ? instance->CorrectionReason(LocalOf(entry), written) : std::nullopt;
}

uint64_t GetTableVersion(ZELTO_Inst inst) {
  auto instance = FindInstance(inst);
  return instance ? instance->Version() : 0;
}

std::vector<EntryInfo> GetEntriesAndVersion(ZELTO_Inst inst, std::string_view prefix, uint64_t* version) {
  auto instance = FindInstance(inst);
  if (!instance) {
    if (version != nullptr) *version = 0;
    return {};
  }
  // The version is read under the same lock as the entries, so it belongs to exactly this listing.
  return instance->List(prefix, version);
}

bool ClearRemoteEntries(ZELTO_Inst inst, const std::vector<std::string>& keys) {
  auto instance = FindInstance(inst);
  if (!instance) return false;
  // Entries lose their values but keep their handles; no listener is told, and the next write
  // counts as new.
  instance->ClearRemote(keys);
  return true;
}

bool FlushAndWait(ZELTO_Inst inst, std::chrono::milliseconds timeout) {
  auto instance = FindInstance(inst);
  return instance && instance->FlushAndWait(timeout);
}

uint32_t Subscribe(ZELTO_Inst inst, ChangeSubscriber subscriber, RoundTaken roundTaken) {
  auto instance = FindInstance(inst);
  return instance ? instance->Subscribe(std::move(subscriber), std::move(roundTaken)) : 0;
}

bool SetSubscriberActive(ZELTO_Inst inst, uint32_t subscription, bool active) {
  auto instance = FindInstance(inst);
  // StoreLocked queues changes for the feed only while the instance counts an active subscriber,
  // so writes made while there is none are not kept for a later round.
  return instance && instance->SetSubscriberActive(subscription, active);
}

void Unsubscribe(ZELTO_Inst inst, uint32_t subscription) {
  if (auto instance = FindInstance(inst)) instance->Unsubscribe(subscription);
}

}  // namespace zelto
