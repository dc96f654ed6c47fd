// WebSocketSession.h: one client of the protocol: hello and token check, the
// read loop, and a bounded write queue.
//
// Reading: a set's writes are applied to the instance as soon as it is read;
// its ack waits until the listeners those writes woke have returned (acks go
// out in the order of their sets). While maxUnhandledSets sets wait for
// their listeners no further message is read; reading resumes once one is
// handled. A client other than a console reads each message in a turn of its
// network thread (ReadTurns); a console reads at once. A set that must not
// wait (urgent, or a console taking control) lends the network thread's CPU
// to the instance's threads once it is stored, as the dispatcher it woke is
// often queued behind this very thread.
//
// Consoles (hello "console": true) are pinged at the WebSocket level and
// closed when they answer nothing for the console timeout; their loss is
// reported to the shared state once, whatever ends the connection. Their
// snapshot names that timeout, so that they can tell a silent server too.
//
// Threads: all work runs on the connection's strand. SendUpdate, Shutdown
// and Evict may be called from any thread (the instance's feed sends
// updates from its publisher or dispatcher); they post to the strand and
// return at once.
//
// Output (OutputQueue): one frame is written at a time, the others wait in
// the queue. An update is not queued but merged into the pending set when
// the session is behind: while its snapshot is pending, when a frame already
// waits behind the one being written, when the update would take the queue
// (every frame but the one in flight) past ServerLimits::coalesceBytes, or
// when several rounds arrived at once (their changes are merged into one
// frame). Once pending, every later update is merged too, so no older value
// can overtake a newer one. When a write completes and the queue is below
// coalesceBytes, all pending entries go out as one update frame. A client
// that does not read is closed (its socket torn down, no close handshake)
// when its writes make no progress for writeStallTimeoutMs (no write
// completed and the peer acknowledged no byte for that long, checked once
// per interval; time while the server itself was not running does not
// count), or when the queue exceeds maxQueuedBytes (only answers to its own
// messages can get it there); no other session ever waits for it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/Beast.h"
#include "net/Connection.h"
#include "net/MessageCodec.h"
#include "net/OutputQueue.h"
#include "net/ReadTurns.h"
#include "net/SharedState.h"
#include "net/UpdateInbox.h"

namespace zelto::net {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession>, public UpdateSink {
 public:
  // `admitted`: the session holds a connection slot and releases it when done.
  WebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, bool admitted);
  ~WebSocketSession() override;

  // Completes the upgrade requested by `request`.
  void Run(http::request<http::string_body> request);
  void SendUpdate(std::shared_ptr<const std::vector<Change>> changes,
                  std::shared_ptr<const std::string> frame) override;
  void Shutdown() override;
  void Evict() override;

 private:
  class DispatcherHold;
  // kAwaitSnapshot: hello accepted, the snapshot being encoded off the
  // network thread; nothing is read, updates are merged into the pending set.
  enum class Phase { kAccepting, kAwaitHello, kAwaitSnapshot, kOpen, kClosing, kClosed };

  void OnAccept(beast::error_code ec);
  void OnHelloTimeout(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t bytes);
  void HandleText(const std::string& text);
  void HandleHello(const ClientMessage& message);
  // The snapshot asked for in HandleHello is ready: it goes out first.
  void OnSnapshot(std::shared_ptr<const std::string> frame);
  void HandleSet(ClientMessage message);
  // Acks go out in the order of their sets, each once its writes are handled.
  void CompleteAck(uint64_t serial, std::string frame);
  // A set's listener calls have run: its ack (empty without id) may go, and
  // reading resumes if it waited for them.
  void OnSetHandled(uint64_t serial, std::string ack);
  // Reads the next message unless too many sets wait for their listeners;
  // a client other than a console waits for its read turn.
  void ReadNextMessage();
  void ReadInTurn();
  // Its read turn came (the resume given to ReadTurns::Wait).
  void OnReadTurn();

  void DrainInbox();
  // Queues or merges the rounds a drain took.
  void TakeRounds(std::vector<UpdateInbox::Round>& rounds);
  void QueueUpdate(const std::vector<Change>& changes, std::shared_ptr<const std::string> frame);
  void Queue(std::shared_ptr<const std::string> frame);
  void QueueText(std::string text);
  void SendError(const WireError& error);
  void DoWrite();
  void OnWrite(beast::error_code ec, size_t bytes);
  // Checks, every interval while writes are in flight, that the peer is
  // taking its bytes (OutputQueue::CheckWrites). One timer and one TCP_INFO
  // read per interval, however many writes.
  void WatchWrites();
  void OnWriteCheck(beast::error_code ec);
  // Sends what is queued, then the close frame; reads no further messages.
  void CloseAfterQueue(websocket::close_code code, const char* reason);
  void DoClose();
  void OnClose(beast::error_code ec);
  // Tears the socket down at once.
  void Abort();
  void Leave();  // stops updates and the hello timer
  // Abort for a client that does not read: what is unsent is dropped.
  void AbortNonReader();

  websocket::stream<beast::tcp_stream> m_ws;
  UpdateInbox m_inbox;  // thread-safe: the feed puts, the strand takes
  // Constant after construction.
  const std::shared_ptr<SharedState> m_state;
  const PeerId m_peer;
  const bool m_admitted;

  // State below is used on the strand only.
  asio::steady_timer m_helloTimer;
  asio::steady_timer m_writeTimer;  // armed while m_output's stall watch runs
  asio::steady_timer m_closeTimer;  // armed while a Shutdown waits for the frame in flight
  Phase m_phase = Phase::kAccepting;
  beast::flat_buffer m_readBuffer;
  size_t m_messageBytes = 0;  // bytes of the message being read so far
  OutputQueue m_output;       // what goes out, and whether the client takes it
  bool m_closeStarted = false;
  std::optional<websocket::close_reason> m_closeReason;  // sent once the queue is empty
  std::string m_name;                                    // from hello, for diagnostics
  bool m_console = false;                                // hello declared a console
  bool m_consoleGone = false;                            // its loss was reported
  std::string m_endReason = "the server closed it";      // why the connection ended
  // Acks not yet sent, oldest first: serial and frame (empty until handled).
  std::deque<std::pair<uint64_t, std::string>> m_acks;
  uint64_t m_nextAckSerial = 0;
  size_t m_unhandledSets = 0;  // sets whose listener calls have not run yet
  bool m_readPaused = false;   // no read pending until m_unhandledSets drops
  ReadTurns& m_turns;          // its network thread's; thread-safe
  ReadTurns::Reader m_reader;  // its share of the turn, touched by m_turns only
};

}  // namespace zelto::net
