// WebSocketSession.cpp: the server side of the protocol for one client.
//
// Ordering invariant: a session is added to the update sinks before its
// snapshot is taken, and until the snapshot is queued every update is merged
// into the pending set, which goes out only after it; so the snapshot is
// always the first frame, and no change made after the snapshot was taken
// can be missed (a change the snapshot already holds may come again after
// it, followed by any later one of the same key). Coalescing keeps it:
// pending changes are only ever sent after every frame queued before them,
// and a key's newer value is either merged over the older pending one or
// sent after it.
#include "net/WebSocketSession.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "net/SocketProgress.h"

namespace zelto::net {

namespace {

// Equal-time comparison: the time taken depends only on the expected token's
// length, not on where the given one differs.
bool TokenMatches(const std::string& given, const std::string& expected) {
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

constexpr auto kCloseTimeout = std::chrono::seconds(2);

}  // namespace

WebSocketSession::WebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, bool admitted)
    : m_ws(std::move(socket)),
      m_state(std::move(state)),
      m_peer(NewPeerId()),
      m_admitted(admitted),
      m_helloTimer(m_ws.get_executor()),
      m_writeTimer(m_ws.get_executor()),
      m_closeTimer(m_ws.get_executor()),
      m_output(m_peer, m_state->options().limits),
      m_turns(m_state->readTurns(asio::query(m_ws.get_executor(), asio::execution::context))) {}

WebSocketSession::~WebSocketSession() {
  if (m_console && !m_consoleGone) m_state->consoles().Lost(m_peer, m_name, m_endReason);
  m_state->RemoveSink(this);
  m_state->connections().Remove(this);
  if (m_admitted) m_state->slots().Release();
}

void WebSocketSession::Run(http::request<http::string_body> request) {
  if (!m_state->connections().Add(shared_from_this())) return Abort();
  if (const size_t bytes = m_state->options().limits.sendBufferBytes; bytes > 0) {
    beast::error_code ignored;  // the kernel's own size is the fallback
    beast::get_lowest_layer(m_ws).socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(std::min<size_t>(bytes, INT32_MAX))), ignored);
  }
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  m_ws.set_option(timeouts);
  m_ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "zelto"); }));
  // The frame limit is enforced in OnRead so that the client is told why;
  // the stream itself refuses, from its header alone, a frame far beyond it
  // (a length with its top bit set, say) instead of waiting for its bytes.
  m_ws.read_message_max(std::max<size_t>(16 * m_state->options().limits.maxFrameBytes, 1024 * 1024));
  m_ws.auto_fragment(false);
  m_ws.text(true);
  m_ws.async_accept(request, beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
}

void WebSocketSession::OnAccept(beast::error_code ec) {
  if (ec) {
    Fail("server", ec, "websocket accept");
    return Abort();
  }
  if (m_phase != Phase::kAccepting) return;
  m_phase = Phase::kAwaitHello;
  m_helloTimer.expires_after(std::chrono::milliseconds(m_state->options().limits.helloTimeoutMs));
  m_helloTimer.async_wait(beast::bind_front_handler(&WebSocketSession::OnHelloTimeout, shared_from_this()));
  DoRead();
}

void WebSocketSession::OnHelloTimeout(beast::error_code ec) {
  if (ec || m_phase != Phase::kAwaitHello) return;
  CloseAfterQueue(websocket::close_code::policy_error, "no hello");
}

void WebSocketSession::DoRead() {
  const size_t max = m_state->options().limits.maxFrameBytes;
  const size_t room = m_messageBytes <= max ? max + 1 - m_messageBytes : 1;
  m_ws.async_read_some(m_readBuffer, room,
                       beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
}

void WebSocketSession::OnRead(beast::error_code ec, size_t bytes) {
  if (ec) {
    Fail("server", ec, "websocket read");
    if (ec == beast::error::timeout && m_console) {
      m_endReason = "answered nothing for " + std::to_string(m_state->options().console.timeoutMs) + " ms";
    } else if (ec == websocket::error::closed || ec == asio::error::eof) {
      m_endReason = "it closed its connection";
    } else {
      m_endReason = ec.message();
    }
    if (m_phase != Phase::kClosing || !m_closeStarted) Abort();
    return;
  }
  if (m_phase == Phase::kClosing || m_phase == Phase::kClosed) {
    // A close was started while this read was pending: drain until the
    // peer's close frame ends the read with an error.
    m_readBuffer.clear();
    m_messageBytes = 0;
    if (m_phase == Phase::kClosing) DoRead();
    return;
  }
  m_messageBytes += bytes;
  const bool binary = m_ws.got_binary();
  if (binary) m_readBuffer.clear();  // nothing of a binary frame is kept
  if (m_messageBytes > m_state->options().limits.maxFrameBytes) {
    SendError(WireError{
        std::string(code::kFrameTooLarge),
        {},
        "frames are limited to " + std::to_string(m_state->options().limits.maxFrameBytes) + " bytes",
        std::nullopt});
    return CloseAfterQueue(websocket::close_code::too_big, "frame too large");
  }
  if (!m_ws.is_message_done()) return DoRead();

  m_messageBytes = 0;
  if (binary) {
    if (m_phase == Phase::kAwaitHello) {
      SendError(WireError{
          std::string(code::kNotHello), {}, "the first message must be a hello text frame", std::nullopt});
      return CloseAfterQueue(websocket::close_code::policy_error, "no hello");
    }
    SendError(WireError{std::string(code::kBinaryFrame), {}, "binary frames are not accepted", std::nullopt});
  } else {
    std::string text = beast::buffers_to_string(m_readBuffer.data());
    m_readBuffer.clear();
    HandleText(text);
  }
  ReadNextMessage();
}

void WebSocketSession::HandleText(const std::string& text) {
  ClientMessage message = DecodeClientMessage(text, m_state->codecLimits());
  if (m_phase == Phase::kAwaitHello) {
    if (message.type != ClientMessageType::kHello) {
      SendError(WireError{std::string(code::kNotHello), {}, "the first message must be hello", message.id});
      return CloseAfterQueue(websocket::close_code::policy_error, "no hello");
    }
    return HandleHello(message);
  }
  switch (message.type) {
    case ClientMessageType::kInvalid:
      for (const WireError& e : message.errors) SendError(e);
      return;
    case ClientMessageType::kHello:
      SendError(WireError{std::string(code::kUnknownType), {}, "hello was already accepted", message.id});
      return;
    case ClientMessageType::kPing:
      return QueueText(EncodePong(message.id));
    case ClientMessageType::kSet:
      return HandleSet(std::move(message));
  }
}

void WebSocketSession::HandleHello(const ClientMessage& message) {
  if (message.version != kProtocolVersion) {
    SendError(WireError{std::string(code::kBadVersion), {}, "this server speaks version 1", message.id});
    return CloseAfterQueue(websocket::close_code::policy_error, "bad version");
  }
  if (!message.errors.empty()) {
    SendError(message.errors.front());
    return CloseAfterQueue(websocket::close_code::policy_error, "bad hello");
  }
  const std::string& expected = m_state->options().token;
  if (!expected.empty() && !TokenMatches(message.token.value_or(std::string()), expected)) {
    SendError(WireError{std::string(code::kUnauthorized),
                        {},
                        message.token ? "the token is wrong" : "this server needs a token",
                        message.id});
    return CloseAfterQueue(websocket::close_code::policy_error, "unauthorized");
  }
  // Only now may the client leave the pre-token pool for a main slot.
  if (!m_state->slots().Promote(this))
    return CloseAfterQueue(websocket::close_code::try_again_later, "too many connections");
  m_helloTimer.cancel();
  m_name = message.name;
  m_phase = Phase::kAwaitSnapshot;
  if (message.console) {
    m_console = true;
    // Beast pings after half the timeout without a frame from the client and
    // closes the stream when the second half passes without one either.
    // Browsers answer pings themselves, so a page in a background tab, whose
    // timers are throttled, keeps its control.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseTimeout;
    timeouts.idle_timeout = std::chrono::milliseconds(std::max(2, m_state->options().console.timeoutMs));
    timeouts.keep_alive_pings = true;
    m_ws.set_option(timeouts);
  }
  // Sink first, snapshot second (see the invariant at the top).
  m_state->AddSink(shared_from_this(), m_peer);
  asio::post(m_state->snapshotExecutor(), [self = shared_from_this(), strand = m_ws.get_executor()] {
    auto frame = self->m_state->snapshots().Current();
    asio::post(strand, [self, frame = std::move(frame)]() mutable { self->OnSnapshot(std::move(frame)); });
  });
}

void WebSocketSession::OnSnapshot(std::shared_ptr<const std::string> frame) {
  if (m_phase != Phase::kAwaitSnapshot) return;
  m_phase = Phase::kOpen;
  // A console learns the timeout it is held to, so that it can hold the
  // server to the same; the shared snapshot goes out behind a head of its
  // own instead of being copied (DoWrite).
  if (m_console && m_output.Idle() && frame->starts_with(kSnapshotHead))
    m_output.ReplaceHeadOfNext(EncodeSnapshotHead(m_state->options().console.timeoutMs),
                               kSnapshotHead.size());
  Queue(std::move(frame));  // what was merged meanwhile follows it (OnWrite)
  ReadNextMessage();
}

namespace {

// One set on its way through the listeners.
struct SetInFlight {
  std::vector<RemoteWrite> writes;
  std::optional<int64_t> id;
  size_t applied = 0;
  size_t refused = 0;
  uint64_t serial = 0;
  std::thread::id caller;  // the network thread that applied it
  // Set when the listeners had nothing to do and `handled` ran at once.
  bool doneInline = false;
  std::string ack;
};

}  // namespace

// The session as the instance's dispatcher holds it while a set's barrier
// waits there, counted in the shared state for Server::Stop (see
// SharedState::dispatcherHolds). The count drops only once the session
// is let go, whichever thread lets go of it.
class WebSocketSession::DispatcherHold {
 public:
  explicit DispatcherHold(std::shared_ptr<WebSocketSession> session)
      : m_session(std::move(session)), m_state(m_session->m_state) {
    m_state->dispatcherHolds().Increment();
  }
  ~DispatcherHold() {
    m_session.reset();
    m_state->dispatcherHolds().Decrement();
  }
  DispatcherHold(const DispatcherHold&) = delete;
  DispatcherHold& operator=(const DispatcherHold&) = delete;

  const std::shared_ptr<WebSocketSession>& session() const { return m_session; }

 private:
  std::shared_ptr<WebSocketSession> m_session;
  const std::shared_ptr<SharedState> m_state;
};

void WebSocketSession::HandleSet(ClientMessage message) {
  std::vector<WireError>& errors = message.errors;
  m_state->writeFilter().Filter(&message.writes, message.id, &errors);
  for (const WireError& e : errors) SendError(e);
  auto set = std::make_shared<SetInFlight>();
  set->id = message.id;
  set->applied = message.writes.size();
  set->refused = message.entryCount - set->applied;
  set->writes = std::move(message.writes);
  if (set->id) {
    set->serial = m_nextAckSerial++;
    m_acks.emplace_back(set->serial, std::string());
  }
  if (set->writes.empty()) {
    if (set->id) CompleteAck(set->serial, EncodeAck(*set->id, 0, set->refused));
    return;
  }
  const auto& urgentWrite = m_state->options().urgentWrite;
  const bool urgent = urgentWrite && std::any_of(set->writes.begin(), set->writes.end(), urgentWrite);
  const bool hurry = urgent || m_state->consoles().TakesControl(m_console, set->writes);
  set->caller = std::this_thread::get_id();
  // The ack waits until the listeners these writes woke have returned, and
  // names what they settled on where it differs from what was written.
  // Stored through the console rule, which notes what gives a console
  // control and who fed which entry in the same step.
  m_state->consoles().Apply(
      m_peer, m_console, set->writes,
      [hold = std::make_shared<DispatcherHold>(shared_from_this()), set, hurry] {
        const std::shared_ptr<WebSocketSession>& self = hold->session();
        // Its round comes next, once this returns: the last one's hand-out
        // has waited long enough.
        if (hurry) self->m_state->fanOut().EndRoundWait();
        std::string ack =
            set->id ? EncodeAck(*set->id, set->applied, set->refused, self->m_state->Settle(set->writes))
                    : "";
        if (std::this_thread::get_id() == set->caller) {
          set->doneInline = true;  // still inside HandleSet, on the strand
          set->ack = std::move(ack);
          return;
        }
        asio::post(self->m_ws.get_executor(), [self, set, ack = std::move(ack)]() mutable {
          self->OnSetHandled(set->serial, std::move(ack));
        });
      },
      urgent);
  if (set->doneInline) {
    if (set->id) CompleteAck(set->serial, std::move(set->ack));
    return;
  }
  ++m_unhandledSets;
  // The dispatcher these writes woke is most often queued on this thread's
  // CPU, where a network thread busy with other clients would keep it
  // waiting for the rest of its time slice (milliseconds): it runs first.
  if (hurry) std::this_thread::yield();
}

void WebSocketSession::OnSetHandled(uint64_t serial, std::string ack) {
  if (m_unhandledSets > 0) --m_unhandledSets;
  if (!ack.empty()) CompleteAck(serial, std::move(ack));
  if (m_readPaused && m_unhandledSets < m_state->options().limits.maxUnhandledSets &&
      (m_phase == Phase::kAwaitHello || m_phase == Phase::kOpen)) {
    m_readPaused = false;
    ReadInTurn();
  }
}

void WebSocketSession::ReadNextMessage() {
  if (m_phase != Phase::kAwaitHello && m_phase != Phase::kOpen) return;
  if (m_unhandledSets >= m_state->options().limits.maxUnhandledSets) {
    m_readPaused = true;  // OnSetHandled resumes
    return;
  }
  ReadInTurn();
}

void WebSocketSession::ReadInTurn() {
  if (m_console || m_turns.Take(m_reader)) return DoRead();
  // No read is pending until OnReadTurn.
  m_turns.Wait(m_reader, [self = shared_from_this()] {
    asio::post(self->m_ws.get_executor(), [self] { self->OnReadTurn(); });
  });
}

void WebSocketSession::OnReadTurn() {
  if (m_phase == Phase::kAwaitHello || m_phase == Phase::kOpen) DoRead();
}

void WebSocketSession::CompleteAck(uint64_t serial, std::string frame) {
  for (auto& [s, f] : m_acks) {
    if (s == serial) {
      f = std::move(frame);
      break;
    }
  }
  while (!m_acks.empty() && !m_acks.front().second.empty()) {
    QueueText(std::move(m_acks.front().second));
    m_acks.pop_front();
  }
}

void WebSocketSession::SendUpdate(std::shared_ptr<const std::vector<Change>> changes,
                                  std::shared_ptr<const std::string> frame) {
  if (!m_inbox.Put(UpdateInbox::Round{std::move(changes), std::move(frame)})) return;
  m_state->fanOut().NoteRoundHanded();
  asio::post(m_ws.get_executor(), [self = shared_from_this()] { self->DrainInbox(); });
}

void WebSocketSession::DrainInbox() {
  std::vector<UpdateInbox::Round> rounds = m_inbox.TakeAll();
  TakeRounds(rounds);
  // Told once the frame is handed to the socket (or merged): the publisher's
  // next round waits for it, and a write that then waits for a slow reader
  // is this session's alone.
  m_state->fanOut().NoteRoundTaken();
}

void WebSocketSession::TakeRounds(std::vector<UpdateInbox::Round>& rounds) {
  if ((m_phase != Phase::kOpen && m_phase != Phase::kAwaitSnapshot) || rounds.empty()) return;
  if (rounds.size() == 1) return QueueUpdate(*rounds.front().changes, std::move(rounds.front().frame));
  // Several rounds came while this session waited: their latest changes go
  // out merged, as one frame.
  for (const UpdateInbox::Round& r : rounds)
    for (const Change& c : *r.changes) m_output.Merge(c);
  if (m_phase == Phase::kOpen && !m_output.writing() && m_output.HasPending()) Queue(m_output.TakePending());
}

void WebSocketSession::Shutdown() {
  asio::post(m_ws.get_executor(), [self = shared_from_this()] {
    if (self->m_phase == Phase::kClosed || self->m_phase == Phase::kClosing) return;
    if (self->m_phase == Phase::kAccepting) return self->Abort();
    // What is queued and merged goes out first and the close follows it, so
    // a client learns how the server left the table (a match's end, the
    // robot disabled) and that it is stopping; one that does not take it
    // all within the close timeout is reset.
    if (self->m_phase == Phase::kOpen && self->m_output.HasPending())
      self->Queue(self->m_output.TakePending());
    self->CloseAfterQueue(websocket::close_code::going_away, "server stopping");
    if (!self->m_output.writing()) return;
    self->m_closeTimer.expires_after(kCloseTimeout);
    self->m_closeTimer.async_wait([self](beast::error_code ec) {
      if (!ec && self->m_phase == Phase::kClosing && !self->m_closeStarted) self->AbortNonReader();
    });
  });
}

void WebSocketSession::Evict() {
  asio::post(m_ws.get_executor(), [self = shared_from_this()] {
    self->m_endReason = "it gave way to a newer connection before its hello";
    self->Abort();
  });
}

void WebSocketSession::QueueText(std::string text) {
  Queue(std::make_shared<const std::string>(std::move(text)));
}

void WebSocketSession::SendError(const WireError& error) { QueueText(EncodeError(error)); }

void WebSocketSession::QueueUpdate(const std::vector<Change>& changes,
                                   std::shared_ptr<const std::string> frame) {
  if (m_phase != Phase::kOpen && m_phase != Phase::kAwaitSnapshot) return;
  if (m_phase != Phase::kAwaitSnapshot && !m_output.MustMerge(frame->size())) return Queue(std::move(frame));
  for (const Change& c : changes) m_output.Merge(c);
}

void WebSocketSession::Queue(std::shared_ptr<const std::string> frame) {
  if (m_phase != Phase::kAwaitHello && m_phase != Phase::kOpen) return;
  switch (m_output.Add(std::move(frame))) {
    case OutputQueue::Added::kWriteNow:
      return DoWrite();
    case OutputQueue::Added::kWaiting:
      return;
    case OutputQueue::Added::kOverflow:
      std::fprintf(stderr, "zelto server: closing client \"%s\": it does not read (%zu bytes queued)\n",
                   m_name.c_str(), m_output.waitingBytes());
      return AbortNonReader();
  }
}

void WebSocketSession::DoWrite() {
  const auto [head, body] = m_output.StartWrite();
  if (m_output.WatchWanted()) {
    m_output.StartWatch(BytesAckedByPeer(beast::get_lowest_layer(m_ws).socket().native_handle()),
                        std::chrono::steady_clock::now());
    WatchWrites();
  }
  if (!head.empty()) {  // a console's snapshot, the first frame
    const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(body)};
    return m_ws.async_write(frame, beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
  }
  m_ws.async_write(asio::buffer(body),
                   beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
}

void WebSocketSession::WatchWrites() {
  m_writeTimer.expires_after(m_output.CheckInterval());
  m_writeTimer.async_wait(beast::bind_front_handler(&WebSocketSession::OnWriteCheck, shared_from_this()));
}

void WebSocketSession::OnWriteCheck(beast::error_code ec) {
  if (ec || !m_output.writing() || m_phase == Phase::kClosed) {
    m_output.StopWatch();  // the next write starts a new watch
    return;
  }
  const auto acked = BytesAckedByPeer(beast::get_lowest_layer(m_ws).socket().native_handle());
  if (m_output.CheckWrites(acked, std::chrono::steady_clock::now()) == OutputQueue::Progress::kTaking)
    return WatchWrites();
  std::fprintf(stderr, "zelto server: closing client \"%s\": it does not read (no byte taken for %d ms)\n",
               m_name.c_str(), m_state->options().limits.writeStallTimeoutMs);
  AbortNonReader();
}

void WebSocketSession::OnWrite(beast::error_code ec, size_t) {
  m_output.WriteEnded();
  if (ec) {
    Fail("server", ec, "websocket write");
    return Abort();
  }
  if (m_phase == Phase::kClosed) return;
  if (m_output.PopWritten(m_phase == Phase::kOpen)) return DoWrite();
  if (m_closeReason) DoClose();
}

void WebSocketSession::CloseAfterQueue(websocket::close_code code, const char* reason) {
  if (m_phase == Phase::kClosing || m_phase == Phase::kClosed) return;
  Leave();
  m_phase = Phase::kClosing;
  m_closeReason = websocket::close_reason(code, reason);
  if (!m_output.writing()) DoClose();
}

void WebSocketSession::DoClose() {
  if (m_closeStarted) return;
  m_closeStarted = true;
  m_ws.async_close(*m_closeReason, beast::bind_front_handler(&WebSocketSession::OnClose, shared_from_this()));
}

void WebSocketSession::OnClose(beast::error_code ec) {
  if (ec) Fail("server", ec, "websocket close");
  m_phase = Phase::kClosed;
  // Their handlers hold the session, and with it a slot.
  m_writeTimer.cancel();
  m_closeTimer.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(m_ws).socket().close(ignored);
}

void WebSocketSession::Abort() {
  if (m_phase == Phase::kClosed) return;
  Leave();
  m_phase = Phase::kClosed;
  // The frame in flight must outlive its write, which ends with an error now.
  m_output.DropUnsent();
  m_writeTimer.cancel();
  m_closeTimer.cancel();
  beast::get_lowest_layer(m_ws).close();
}

void WebSocketSession::AbortNonReader() {
  // A plain close would leave the kernel holding what the socket has not
  // sent, up to its whole send buffer, for as long as it keeps trying to
  // deliver it to a peer that does not read; a reset drops it at once.
  beast::error_code ignored;
  beast::get_lowest_layer(m_ws).socket().set_option(asio::socket_base::linger(true, 0), ignored);
  Abort();
}

void WebSocketSession::Leave() {
  if (m_console && !m_consoleGone) {
    m_consoleGone = true;
    m_state->consoles().Lost(m_peer, m_name, m_endReason);
  }
  m_state->RemoveSink(this);
  m_helloTimer.cancel();
  m_output.ClearPending();
}

}  // namespace zelto::net
