// ChannelSession.h: one client of the channel protocol (subprotocol
// foxglove.websocket.v1): every key a channel, the writable keys parameters.
//
// The client is told every key as a channel once the table has been read,
// and each change of a key it subscribes to as a binary message stamped with
// the time the server handed the change out. A setParameters is stored
// through the same path as our own clients' sets: the codec's key and value
// rules, the write filter, the console rule and the urgent writes; its
// answer (when it has an id) waits until the listeners it woke have
// returned and carries the values the parameters settled on.
//
// Consoles: the protocol has no hello, so every such client is held to the
// console rule as a console declared in hello is: pinged at the WebSocket
// level, closed after the console timeout of silence, and its loss reported
// once (docs/security.md#clients-of-the-channel-protocol).
//
// Output: one frame written at a time, the rest queued. Once more than
// coalesceBytes wait, changes are merged per key instead (the latest value
// of each, sent when the queue has drained); more than maxQueuedBytes
// waiting, or no frame completing within writeStallTimeoutMs, tears
// the connection down. No other session ever waits for it.
//
// Threads: all work runs on the connection's strand. SendUpdate, Shutdown
// and Evict may be called from any thread; they post and return at once.
// Reads of the table (the channel list, parameter values, a subscription's
// first value) run on the snapshot executor, one at a time per session,
// and no further message is read while one, or maxUnhandledSets sets, wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drivora/thread_safety.h"
#include "net/Beast.h"
#include "net/ChannelCodec.h"
#include "net/Connection.h"
#include "net/SharedState.h"

namespace zelto::net {

class ChannelSession : public std::enable_shared_from_this<ChannelSession>, public UpdateSink {
 public:
  // `admitted`: the session holds a connection slot and releases it when done.
  ChannelSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, bool admitted);
  ~ChannelSession() override;

  // Completes the upgrade requested by `request`, answering with the
  // subprotocol.
  void Run(http::request<http::string_body> request);
  void SendUpdate(std::shared_ptr<const std::vector<Change>> changes,
                  std::shared_ptr<const std::string> frame) override;
  void Shutdown() override;
  void Evict() override;

 private:
  class DispatcherHold;
  struct Stamped {
    std::shared_ptr<const std::vector<Change>> changes;
    uint64_t timeNs = 0;
  };
  struct Channel {
    uint32_t id = 0;
    ZELTO_Type kind = ZELTO_UNASSIGNED;
  };
  struct Frame {
    std::shared_ptr<const std::string> bytes;
    bool binary = false;
  };
  enum class Phase { kAccepting, kAwaitTable, kOpen, kClosing, kClosed };

  void OnAccept(beast::error_code ec);
  void OnTable(std::vector<EntryInfo> entries);
  void DoRead();
  void OnRead(beast::error_code ec, size_t bytes);
  void HandleText(const std::string& text);
  void HandleSubscribe(const std::vector<channel::Subscription>& subscriptions);
  void HandleUnsubscribe(const std::vector<uint32_t>& ids);
  void HandleSet(channel::Request request);
  void OnSetHandled(std::optional<std::string> id, std::vector<EntryInfo> settled,
                    std::vector<std::string> reasons);
  // Runs `read` on the snapshot executor, then `done` on the strand with its
  // result; reading pauses until then.
  void ReadTable(std::function<std::vector<EntryInfo>()> read,
                 std::function<void(std::vector<EntryInfo>)> done);
  void ReadNextMessage();
  bool ReadingPaused() const;

  void DrainInbox();
  // Advertises new keys and sends each change to its subscribers.
  void Publish(const std::vector<Change>& changes, uint64_t timeNs);
  void Merge(const std::vector<Change>& changes, uint64_t timeNs);
  bool MustMerge() const;
  void FlushMerged();
  bool IsParameter(const std::string& key) const;

  void SendStatus(channel::Level level, const std::string& message,
                  const std::optional<std::string>& id = {});
  void QueueText(std::string text);
  void Queue(std::shared_ptr<const std::string> bytes, bool binary);
  void DoWrite();
  void OnWrite(beast::error_code ec, size_t bytes);
  void OnWriteStall(beast::error_code ec);
  void CloseAfterQueue(websocket::close_code code, const char* reason);
  void DoClose();
  void OnClose(beast::error_code ec);
  void Abort();
  void AbortNonReader();
  void Leave();

  websocket::stream<beast::tcp_stream> m_ws;
  // Constant after construction.
  const std::shared_ptr<SharedState> m_state;
  const PeerId m_peer;
  const bool m_admitted;

  drivora::Mutex m_inboxMutex;
  std::vector<Stamped> m_inbox GUARDED_BY(m_inboxMutex);  // rounds not yet taken by the strand
  bool m_drainDue GUARDED_BY(m_inboxMutex) = false;

  // State below is used on the strand only.
  asio::steady_timer m_stallTimer;  // armed (m_stallArmed) while writes are in flight
  bool m_stallArmed = false;
  uint64_t m_writesDone = 0, m_writesAtCheck = 0;  // frames written, and at the watch's start
  asio::steady_timer m_closeTimer;                 // armed while a Shutdown waits for the frame in flight
  Phase m_phase = Phase::kAccepting;
  beast::flat_buffer m_readBuffer;
  size_t m_messageBytes = 0;
  std::deque<Frame> m_queue;  // front is in flight while m_writing
  size_t m_waitingBytes = 0;  // queued behind the frame in flight
  bool m_writing = false;
  bool m_closeStarted = false;
  std::optional<websocket::close_reason> m_closeReason;
  bool m_consoleGone = false;
  std::string m_endReason = "the server closed it";
  // Merged changes while behind: each key's latest, in the order keys first
  // changed. Bounded by the table's keys.
  std::vector<std::string> m_mergedOrder;
  std::unordered_map<std::string, std::pair<Change, uint64_t>> m_merged;
  bool m_behind = false;
  // Channels by key (keys are never deleted, so bounded by the table) and
  // subscriptions by id and by channel.
  std::unordered_map<std::string, Channel> m_channels;
  std::unordered_map<uint32_t, std::string> m_channelKeys;
  uint32_t m_nextChannel = 1;
  std::unordered_map<uint32_t, uint32_t> m_subscriptions;             // id -> channel
  std::unordered_map<uint32_t, std::vector<uint32_t>> m_subscribers;  // channel -> ids
  std::unordered_set<std::string> m_parameterSubscriptions;
  size_t m_unhandledSets = 0;
  bool m_reading = false;     // a table read is on the snapshot executor
  bool m_readPaused = false;  // no read pending until what waits is done
};

}  // namespace zelto::net
