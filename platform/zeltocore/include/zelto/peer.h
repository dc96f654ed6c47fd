// peer.h: how network code talks to an instance: the remote-write path (values
// written by another client) and the change feed (what goes out to clients).
//
// Every write that arrives from another client enters through ApplyRemoteWrites;
// the server, the client mirror and the tests all use this one path, so an
// instance cannot tell a test's write from a network client's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto/zelto.h"

namespace zelto {

// Who made a change. 0 is the instance itself; other ids come from NewPeerId.
using PeerId = uint64_t;
inline constexpr PeerId kLocalPeer = 0;

struct RemoteWrite {
  std::string key;
  std::shared_ptr<const Value> value;  // never null
};

// One change as the feed delivers it.
struct Change {
  std::string key;
  std::shared_ptr<const Value> value;
  PeerId origin = kLocalPeer;
};

// A fresh peer id, unique within the process.
ZELTO_API PeerId NewPeerId();

// Stores values written by peer `origin` (never kLocalPeer), in order. Each is
// queued for the change feed with its origin and, when `notify` is true,
// reported to listeners whose mask has ZELTO_NOTIFY_UPDATE (and
// ZELTO_NOTIFY_NEW for an entry that had no value). The listeners run on the
// dispatcher thread; this call never waits for them. Writes with an invalid
// key or a null value are skipped. Returns false for an invalid instance.
// A client mirror passes notify=false for the echo of its own writes.
ZELTO_API bool ApplyRemoteWrites(ZELTO_Inst inst, PeerId origin, const std::vector<RemoteWrite>& writes,
                                 bool notify = true);

// Like ApplyRemoteWrites with notify=true, then calls `handled` once every
// listener that these writes woke has returned, so that the corrections those
// listeners wrote are in the table. `handled` runs on the dispatcher thread,
// or on the caller's thread before this returns when the writes woke no
// listener; it must not block, and it is dropped if the instance stops first.
//
// Urgent writes (`urgent` true) are for changes that must not wait behind
// other clients' traffic, such as an emergency stop: their listener calls go
// ahead of every queued call that is not urgent (in order among urgent ones),
// and queued calls of the same listener for the same entries that have not
// run yet are dropped, so no older value can reach a listener after the
// urgent one.
ZELTO_API bool ApplyRemoteWritesThen(ZELTO_Inst inst, PeerId origin, const std::vector<RemoteWrite>& writes,
                                     std::function<void()> handled, bool urgent = false);

// How soon the change feed hands out the round of a write (ApplyRemoteWritesThen):
// kUrgent as `urgent` above; kPrompt only on the feed's side of it: the round
// that carries the write and its listeners' answer ends a pause of the feed
// and waits for no other write's listeners, while its listener calls keep
// their place in the queue (a console taking control, say, which must not
// wait behind a flood but must not overtake an older disable either).
enum class WriteUrgency { kNormal, kPrompt, kUrgent };
ZELTO_API bool ApplyRemoteWritesThen(ZELTO_Inst inst, PeerId origin, const std::vector<RemoteWrite>& writes,
                                     std::function<void()> handled, WriteUrgency urgency);

// Why the entry does not hold `written`, the very value object a remote write
// stored (by address): the reason of the SetEntryTypeValueIf that replaced
// it, while the entry holds a value equal to that correction. Nothing when
// no correction of this write named a reason, or when the entry has taken
// another value since.
ZELTO_API std::optional<std::string> GetCorrectionReason(ZELTO_Entry entry, const Value& written);

// How many changes the instance has stored since it was created (every
// write, local or remote, and every cleared entry). Two equal readings mean
// the table did not change in between. 0 for an invalid instance.
ZELTO_API uint64_t GetTableVersion(ZELTO_Inst inst);
// GetEntries and the table version they were read at, in one step.
ZELTO_API std::vector<EntryInfo> GetEntriesAndVersion(ZELTO_Inst inst, std::string_view prefix,
                                                      uint64_t* version);

// Forgets the values of these keys, for a mirror whose peer holds none: the
// entries read as never written (null) and are no longer listed. Neither
// listeners nor the change feed are told (a notification always carries a
// value). Unknown keys are ignored. Returns false for an invalid instance.
ZELTO_API bool ClearRemoteEntries(ZELTO_Inst inst, const std::vector<std::string>& keys);

// The change feed. A subscriber receives batches of changes on the instance's
// publisher thread as soon as it is free: a batch holds the changes made
// while the previous one was being handed out. A batch that waited for
// listeners (below) is handed out on the dispatcher thread instead, right
// after they returned, when the publisher was free: one batch at a time
// either way, and never while a listener runs. Changes arrive in the order
// they were made; consecutive changes of a key by the same origin are merged
// into the latest, so the last change of a key in a batch always holds its
// current value and every origin's own latest write is kept. Batches arrive in order. The callback must not
// block. Changes made while an instance has no subscriber are not kept.
// A remote write that woke listeners is held back until they have returned,
// so what they wrote in answer (corrections, a view of the result) is in the
// same batch; a batch waits only for the writes made before it was due, and
// not for others once an urgent write's listeners have returned.
using ChangeSubscriber = std::function<void(const std::vector<Change>&)>;
// Called on the publisher thread after each batch was handed to every
// subscriber, it returns once what the subscriber started with the batch is
// done (bounded by the subscriber): the next batch is paced by the time the
// last one took, this included, and waits for it. It may block.
using RoundTaken = std::function<void()>;
ZELTO_API uint32_t Subscribe(ZELTO_Inst inst, ChangeSubscriber subscriber, RoundTaken roundTaken = nullptr);
// A subscriber starts active. While none is active, changes are not kept for
// the feed (as with no subscriber at all), so a feed nobody reads costs
// nothing; batches already pending still reach an inactive subscriber. A
// subscriber that becomes active again must read the table itself for what
// it missed. False for an unknown subscription. Any thread, the subscriber
// included.
ZELTO_API bool SetSubscriberActive(ZELTO_Inst inst, uint32_t subscription, bool active);
// Like Flush, then waits until every subscriber has been handed every change
// made before the call (the next batch then waits for no listener). True
// when they have (at once when nothing is pending); false on timeout, when
// the instance stops or loses its last subscriber meanwhile, or when called
// from a subscriber (which would wait for itself).
ZELTO_API bool FlushAndWait(ZELTO_Inst inst, std::chrono::milliseconds timeout);
// When it returns the subscriber is not running and will not run again
// (unless called from the subscriber itself).
ZELTO_API void Unsubscribe(ZELTO_Inst inst, uint32_t subscription);

}  // namespace zelto
