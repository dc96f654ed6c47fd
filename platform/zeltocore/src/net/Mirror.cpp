// Mirror.cpp: applies what the server sends, sends what the instance
// changes, and wakes the callers waiting for either.
//
// Sync relies on order: FlushAndWait returns once the feed has handed every
// earlier local change to OnBatch, which posts them to the strand; the ping
// posted after that goes out behind their sets, so its pong means the server
// has handled them.
#include "net/Mirror.h"

#include <algorithm>
#include <utility>

#include "net/NormalizedOptions.h"
#include "zelto/protocol.h"

namespace zelto::net {

namespace {

// Errors that another attempt with the same hello would meet again. OnError sets m_fatal for them,
// and OnLost then schedules no reconnection.
bool IsFatal(const std::string& error) {
  return error == code::kUnauthorized || error == code::kBadVersion || error == code::kNotHello;
}

}  // namespace

Mirror::Mirror(ZELTO_Inst inst, ClientOptions options, const ClientStrand& strand)
    : m_inst(inst),
      m_options(Normalized(std::move(options))),
      m_serverPeer(NewPeerId()),
      m_strand(strand),
      m_backoffTimer(strand) {}

void Mirror::Begin(WsUrl url) {
  m_url = std::move(url);
  // m_url is set before the post, so Connect finds it on the strand. The handler holds a plain
  // this, as do the other posts here, so the mirror must outlive whatever is queued on the strand.
  asio::post(m_strand, [this] { Connect(); });
}

void Mirror::RefuseStart(std::string reason) {
  {
    drivora::MutexLock lock(m_mutex);
    m_failed = true;
    m_lastError = std::move(reason);
  }
  m_cv.NotifyAll();
}

void Mirror::BeginStop() {
  {
    drivora::MutexLock lock(m_mutex);
    // The two flags end different waits: m_failed ends WaitForSnapshot's loop, while m_stopping
    // makes LostSinceLocked true for Sync and Write and keeps Connect from starting an attempt.
    m_stopping = true;
    m_failed = true;
  }
  m_cv.NotifyAll();
}

void Mirror::PostShutdown() {
  asio::post(m_strand, [this] {
    m_backoffTimer.cancel();
    if (m_current) {
      m_current->Close();
      // With m_current empty, a late report from the closed connection no longer matches and is
      // ignored by OnOpen, OnMessage and OnLost.
      m_current.reset();
    }
  });
}

void Mirror::OnBatch(const std::vector<Change>& batch) {
  std::vector<WireEntry> local;
  // Only changes of local origin go out. Those applied from the server carry m_serverPeer as their
  // origin and would otherwise be sent straight back.
  for (const Change& c : batch)
    if (c.origin == kLocalPeer && c.value) local.push_back(WireEntry{c.key, c.value, false});
  if (!local.empty()) asio::post(m_strand, [this, local = std::move(local)] { SendLocal(local); });
}

void Mirror::Connect() {
  {
    drivora::MutexLock lock(m_mutex);
    // Cancelling the timer cannot recall a wait that has already completed and is queued, so a
    // stop is checked for here as well.
    if (m_stopping) return;
  }
  m_current = std::make_shared<ClientConnection>(m_strand, *m_url,
                                                 std::chrono::milliseconds(m_options.connectTimeoutMs), this);
  m_current->Start();
}

void Mirror::OnOpen(ClientConnection* connection) {
  if (connection != m_current.get()) return;
  connection->Write(EncodeHello(m_options.name, m_options.token, m_options.console));
}

void Mirror::OnMessage(ClientConnection* connection, const std::string& text) {
  if (connection != m_current.get()) return;
  ServerMessage m = DecodeServerMessage(text);
  switch (m.type) {
    case ServerMessageType::kSnapshot:
      // A console holds the server to the timeout the server holds it to.
      if (m_options.console && m.consoleTimeoutMs)
        connection->WatchSilence(
            std::chrono::milliseconds(std::min<int64_t>(*m.consoleTimeoutMs, INT32_MAX)));
      return OnEntries(m);
    case ServerMessageType::kUpdate:
      return OnEntries(m);
    case ServerMessageType::kPong: {
      {
        drivora::MutexLock lock(m_mutex);
        // The maximum keeps m_lastPong from going backwards, and Sync accepts any pong at or above
        // its own id. A heartbeat's pong has no id and changes nothing.
        if (m.id) m_lastPong = std::max(m_lastPong, *m.id);
      }
      m_cv.NotifyAll();
      return;
    }
    case ServerMessageType::kAck:
      return OnAck(m);
    case ServerMessageType::kError:
      return OnError(m);
    case ServerMessageType::kInvalid:
      return ReportError(
          ServerError{"bad_message", {}, "cannot read a message from the server: " + m.problem, -1});
  }
}

void Mirror::OnEntries(ServerMessage& m) {
  const bool snapshot = m.type == ServerMessageType::kSnapshot;
  // A key absent from the new snapshot has no server value any more, so TakeBack must clear it
  // rather than restore an old one.
  if (snapshot) m_serverValues.clear();
  std::vector<RemoteWrite> others;
  std::vector<RemoteWrite> own;
  for (WireEntry& e : m.entries) {
    // Recorded before the next statement moves the key and value away. Entries marked own are
    // recorded too, since TakeBack needs the server's latest value whoever wrote it.
    m_serverValues[e.key] = e.value;
    (e.own ? own : others).push_back(RemoteWrite{std::move(e.key), std::move(e.value)});
  }
  if (!others.empty()) ApplyRemoteWrites(m_inst, m_serverPeer, others, true);
  if (!own.empty()) ApplyRemoteWrites(m_inst, m_serverPeer, own, false);
  // An update ends here. For a snapshot, the entries are applied before m_connected and
  // m_snapshots change, so a caller woken from WaitForSnapshot does not run ahead of them.
  if (!snapshot) return;
  std::function<void(bool)> handler;
  bool first = false;
  {
    drivora::MutexLock lock(m_mutex);
    // A further snapshot on the same connection still counts in m_snapshots but does not call the
    // handler again.
    first = !m_connected;
    m_connected = true;
    ++m_snapshots;
    m_lastError.clear();
    handler = m_connectionHandler;
  }
  m_cv.NotifyAll();
  // Reset by a snapshot, not by an open connection: a server that accepts and then drops us keeps
  // facing growing delays.
  m_backoffMs = 0;
  if (first && handler) handler(true);
}

void Mirror::OnAck(ServerMessage& m) {
  {
    drivora::MutexLock lock(m_mutex);
    auto it = m.id ? m_writesInFlight.find(*m.id) : m_writesInFlight.end();
    // An ack without an id, or for a Write that has given up and erased its entry, is dropped.
    if (it == m_writesInFlight.end()) return;
    WriteResult& r = it->second->result;
    // Clamped before the cast, since -1 as a size_t would become a huge count.
    r.applied = static_cast<size_t>(std::max<int64_t>(0, m.applied));
    r.refused = static_cast<size_t>(std::max<int64_t>(0, m.refused));
    for (SettledEntry& e : m.settled)
      r.settled.push_back(WriteResult::Settled{std::move(e.key), std::move(e.value), std::move(e.reason)});
    it->second->done = true;
  }
  m_cv.NotifyAll();
}

void Mirror::OnError(const ServerMessage& m) {
  ServerError error{m.error.code, m.error.key, m.error.message, m.error.id.value_or(-1)};
  // An error naming a key refused one entry of a set of ours.
  if (!error.key.empty()) TakeBack(error.key);
  if (m.error.id) {
    drivora::MutexLock lock(m_mutex);
    // An error for a waiting Write goes into its result and not to the error handler. It does not
    // set done, so Write goes on waiting for the ack.
    if (auto it = m_writesInFlight.find(*m.error.id); it != m_writesInFlight.end()) {
      it->second->result.errors.push_back(error);
      return;
    }
  }
  if (IsFatal(error.code)) {
    // Set outside the mutex because only the strand uses it. The connection is not closed here;
    // when it is lost, OnLost sees the flag and keeps this message as the last error.
    m_fatal = true;
    drivora::MutexLock lock(m_mutex);
    m_lastError =
        "refused by the server: " + error.code + (error.message.empty() ? "" : ": " + error.message);
  }
  ReportError(error);
}

void Mirror::ReportError(const ServerError& error) {
  std::function<void(const ServerError&)> handler;
  {
    drivora::MutexLock lock(m_mutex);
    // Copied so that the handler runs without the mutex and may itself call GetLastError or
    // SetErrorHandler without deadlock.
    handler = m_errorHandler;
  }
  if (handler) handler(error);
}

void Mirror::TakeBack(const std::string& key) {
  auto it = m_serverValues.find(key);
  if (it == m_serverValues.end()) {
    ClearRemoteEntries(m_inst, {key});
  } else {
    ApplyRemoteWrites(m_inst, m_serverPeer, {RemoteWrite{key, it->second}}, true);
  }
}

void Mirror::OnLost(ClientConnection* connection, const std::string& reason) {
  if (connection != m_current.get()) return;
  m_current.reset();
  std::function<void(bool)> handler;
  bool wasConnected = false;
  bool again = false;
  {
    drivora::MutexLock lock(m_mutex);
    wasConnected = m_connected;
    m_connected = false;
    // Counts failed attempts as well as lost connections. Waiters compare this count and not
    // m_connected, so they notice a loss even when a new snapshot arrived before they woke.
    ++m_losses;
    if (!m_fatal) m_lastError = reason;
    again = m_options.reconnect && !m_fatal && !m_stopping;
    if (!again) m_failed = true;
    handler = m_connectionHandler;
  }
  m_cv.NotifyAll();
  // Called only if a snapshot had arrived, so each false follows a true; a failed attempt is not
  // reported to the handler.
  if (wasConnected && handler) handler(false);
  if (again) ScheduleReconnect();
}

void Mirror::ScheduleReconnect() {
  // With a minimum of 100 and a maximum of 1000, the delays run 100, 200, 400, 800, 1000, 1000
  // until a snapshot resets them.
  m_backoffMs = m_backoffMs == 0 ? m_options.minBackoffMs : std::min(m_backoffMs * 2, m_options.maxBackoffMs);
  m_backoffTimer.expires_after(std::chrono::milliseconds(m_backoffMs));
  m_backoffTimer.async_wait([this](beast::error_code ec) {
    if (!ec) Connect();
  });
}

void Mirror::SendLocal(const std::vector<WireEntry>& entries) {
  if (!m_current || !m_current->open()) return;
  // Were the limit 4, ten entries would go out as sets of 4, 4 and 2, in their original order.
  for (size_t i = 0; i < entries.size(); i += kMaxEntriesPerMessage) {
    auto end =
        entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + kMaxEntriesPerMessage));
    SendChunk(std::vector<WireEntry>(entries.begin() + static_cast<std::ptrdiff_t>(i), end));
  }
}

// Halves a set until each part fits one frame; an entry that fits none is
// taken back and reported, as the server would have refused it.
void Mirror::SendChunk(std::vector<WireEntry> entries) {
  std::string frame = EncodeSet(std::nullopt, entries);
  if (frame.size() <= kMaxClientFrameBytes) return m_current->Write(std::move(frame));
  // A single entry ends the recursion. Larger sets split into two non-empty parts, five entries
  // into 2 and 3, and the first part goes out first to keep the order.
  if (entries.size() == 1) {
    TakeBack(entries.front().key);
    ReportError(ServerError{std::string(code::kFrameTooLarge), entries.front().key,
                            "not sent: the entry does not fit in one frame", -1});
    return;
  }
  const auto half = entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2);
  SendChunk(std::vector<WireEntry>(entries.begin(), half));
  // SendChunk uses m_current without a test, so it is checked again after the first half.
  if (m_current) SendChunk(std::vector<WireEntry>(half, entries.end()));
}

void Mirror::SendFrame(std::string frame) {
  // A frame posted just before a loss is dropped here; its waiter ends through the changed
  // m_losses.
  if (m_current && m_current->open()) m_current->Write(std::move(frame));
}

bool Mirror::WaitForSnapshot(std::chrono::milliseconds timeout, bool fresh) {
  drivora::MutexLock lock(m_mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!HasSnapshotLocked(fresh) && !m_failed)
    if (!m_cv.WaitUntil(m_mutex, deadline)) break;
  // Tested again after the loop, so a snapshot that arrives right at the deadline still counts.
  // Without fresh, any earlier snapshot is enough, even while disconnected.
  return HasSnapshotLocked(fresh) && !m_stopping;
}

bool Mirror::Sync(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint64_t losses;
  {
    drivora::MutexLock lock(m_mutex);
    if (!m_connected || m_stopping) return false;
    losses = m_losses;
  }
  // The flush and the pong share one deadline: of 500 ms, a flush that takes 300 leaves 200 for
  // the pong. The mutex is not held meanwhile, so the strand can go on working.
  if (!FlushAndWait(m_inst, timeout)) return false;
  drivora::MutexLock lock(m_mutex);
  // After a loss during the flush, local sets may have been dropped, and a pong on a new
  // connection would prove nothing about them.
  if (LostSinceLocked(losses)) return false;
  const int64_t id = m_nextId++;
  lock.Unlock();
  asio::post(m_strand, [this, id] { SendFrame(EncodePing(id)); });
  lock.Lock();
  while (m_lastPong < id && !LostSinceLocked(losses))
    if (!m_cv.WaitUntil(m_mutex, deadline)) break;
  return m_lastPong >= id && !LostSinceLocked(losses);
}

bool Mirror::Write(const std::vector<RemoteWrite>& writes, std::chrono::milliseconds timeout,
                   WriteResult* result) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<WireEntry> entries;
  for (const RemoteWrite& w : writes)
    if (w.value) entries.push_back(WireEntry{w.key, w.value, false});
  std::string frame;
  int64_t id;
  uint64_t losses;
  auto pending = std::make_shared<PendingWrite>();
  {
    drivora::MutexLock lock(m_mutex);
    if (!m_connected || m_stopping) return false;
    losses = m_losses;
    id = m_nextId++;
    frame = EncodeSet(id, entries);
    // Refused whole instead of split as in SendChunk, because one id is answered by one ack. The
    // id taken is simply skipped.
    if (frame.size() > kMaxClientFrameBytes || entries.size() > kMaxEntriesPerMessage) return false;
    // Registered before the frame is posted, so that the ack cannot arrive before OnAck can find
    // it.
    m_writesInFlight[id] = pending;
  }
  asio::post(m_strand, [this, frame = std::move(frame)]() mutable { SendFrame(std::move(frame)); });
  drivora::MutexLock lock(m_mutex);
  while (!pending->done && !LostSinceLocked(losses))
    if (!m_cv.WaitUntil(m_mutex, deadline)) break;
  // Erased whatever the outcome, so a late ack or error finds no entry. A true return means the
  // server answered, not that it applied every entry; on false, the caller's result is left
  // untouched.
  m_writesInFlight.erase(id);
  if (pending->done && result != nullptr) *result = std::move(pending->result);
  return pending->done;
}

bool Mirror::IsConnected() const {
  drivora::MutexLock lock(m_mutex);
  return m_connected;
}

uint64_t Mirror::GetSnapshotCount() const {
  drivora::MutexLock lock(m_mutex);
  return m_snapshots;
}

std::string Mirror::GetLastError() const {
  drivora::MutexLock lock(m_mutex);
  return m_lastError;
}

// A report that has already copied the old handler may still call it after this returns.
void Mirror::SetErrorHandler(std::function<void(const ServerError&)> handler) {
  drivora::MutexLock lock(m_mutex);
  m_errorHandler = std::move(handler);
}

// The current state is not replayed: a handler set while connected first hears of the next loss.
void Mirror::SetConnectionHandler(std::function<void(bool connected)> handler) {
  drivora::MutexLock lock(m_mutex);
  m_connectionHandler = std::move(handler);
}

}  // namespace zelto::net
