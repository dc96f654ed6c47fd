// ChannelSession.cpp: the server side of the channel protocol for one client.
//
// Ordering invariant, as in WebSocketSession.cpp: the session is a sink
// before the table is read for its channel list, and until that list is out
// every round is merged, so no key that appears meanwhile goes unadvertised.
// A channel is advertised before any message on it can be sent (a client
// subscribes only to what it was told), and a key whose kind changes gets a
// new channel, the old one unadvertised first.
#include "net/ChannelSession.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace zelto::net {

namespace {

// Serves twice: as Beast's handshake timeout, which limits both the upgrade and the closing
// handshake, and in Shutdown as the longest wait for frames queued ahead of the close.
constexpr auto kChannelCloseTimeout = std::chrono::seconds(2);

// Wall-clock time rather than a steady clock, because the value goes to the client as a message
// timestamp.
uint64_t ChannelNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// One per process: a client that sees another knows the server restarted.
const std::string& ChannelSessionId() {
  static const std::string id = std::to_string(ChannelNowNs());
  return id;
}

// Gives "code (key): message", or "code: message" when the error names no key.
std::string DescribeError(const WireError& e) {
  std::string out = e.code;
  if (!e.key.empty()) out += " (" + CleanName(e.key, 300) + ")";
  return out + ": " + e.message;
}

}  // namespace

// The session as the dispatcher holds it while a set's barrier waits there
// (see SharedState::dispatcherHolds).
class ChannelSession::DispatcherHold {
 public:
  explicit DispatcherHold(std::shared_ptr<ChannelSession> session)
      : m_session(std::move(session)), m_state(m_session->m_state) {
    m_state->dispatcherHolds().Increment();
  }
  ~DispatcherHold() {
    // The session goes before the count drops, so if this was its last reference, its destructor
    // has finished by the time the count shows the hold as gone. That is why m_state is held
    // separately: the session may no longer exist for the next line.
    m_session.reset();
    m_state->dispatcherHolds().Decrement();
  }
  // A copy would decrement the count once more than it was incremented.
  DispatcherHold(const DispatcherHold&) = delete;
  DispatcherHold& operator=(const DispatcherHold&) = delete;
  const std::shared_ptr<ChannelSession>& session() const { return m_session; }

 private:
  std::shared_ptr<ChannelSession> m_session;
  const std::shared_ptr<SharedState> m_state;
};

ChannelSession::ChannelSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, bool admitted)
    : m_ws(std::move(socket)),
      m_state(std::move(state)),
      m_peer(NewPeerId()),
      m_admitted(admitted),
      m_stallTimer(m_ws.get_executor()),
      m_closeTimer(m_ws.get_executor()) {}

// A session that went through Leave has already reported its loss, and one still accepting was
// never registered as a client, so neither is reported here. The slot is given back only if this
// session was admitted with one.
ChannelSession::~ChannelSession() {
  if (!m_consoleGone && m_phase != Phase::kAccepting)
    m_state->consoles().Lost(m_peer, "channel client", m_endReason);
  m_state->RemoveSink(this);
  m_state->connections().Remove(this);
  if (m_admitted) m_state->slots().Release();
}

void ChannelSession::Run(http::request<http::string_body> request) {
  // Needs the session to be owned by a shared_ptr already. A refused session is dropped before the
  // upgrade is answered.
  if (!m_state->connections().Add(shared_from_this())) return Abort();
  if (const size_t bytes = m_state->options().limits.sendBufferBytes; bytes > 0) {
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(std::min<size_t>(bytes, INT32_MAX))), ignored);
  }
  // Held to the console timeout from the start: Beast pings after half of
  // it without a frame from the client and closes after the rest.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kChannelCloseTimeout;
  // The floor of 2 keeps half the timeout, the point at which Beast pings, at 1 ms or more.
  timeouts.idle_timeout = std::chrono::milliseconds(std::max(2, m_state->options().console.timeoutMs));
  timeouts.keep_alive_pings = true;
  m_ws.set_option(timeouts);
  m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "zelto");
    res.set(http::field::sec_websocket_protocol, channel::kSubprotocol);
  }));
  // Set well above maxFrameBytes so that OnRead normally meets an oversized message first and can
  // explain it with a status and a close frame. With a limit of 1 MiB this one is 16 MiB; only
  // beyond that does Beast fail the read itself.
  m_ws.read_message_max(std::max<size_t>(16 * m_state->options().limits.maxFrameBytes, 1024 * 1024));
  m_ws.auto_fragment(false);
  m_ws.async_accept(request, beast::bind_front_handler(&ChannelSession::OnAccept, shared_from_this()));
}

void ChannelSession::OnAccept(beast::error_code ec) {
  if (ec) {
    Fail("server", ec, "channel accept");
    return Abort();
  }
  // An Evict or Shutdown that ran while the upgrade was in flight has already closed the session.
  if (m_phase != Phase::kAccepting) return;
  // Has to come before the first QueueText, since Queue drops everything in the accepting phase.
  // The server info is thus the first frame the client gets.
  m_phase = Phase::kAwaitTable;
  QueueText(channel::EncodeServerInfo("zelto", ChannelSessionId()));
  m_state->AddSink(shared_from_this(), m_peer);  // sink first, table second
  // Stands for the table read posted below. The read started by DoRead may still complete and its
  // message be handled, but the next message waits until ReadNextMessage finds this flag cleared.
  m_reading = true;
  auto self = shared_from_this();
  asio::post(m_state->snapshotExecutor(), [self, strand = m_ws.get_executor()] {
    uint64_t version = 0;
    auto entries = GetEntriesAndVersion(self->m_state->instance(), "", &version);
    asio::post(strand, [self, entries = std::move(entries)]() mutable { self->OnTable(std::move(entries)); });
  });
  DoRead();
}

void ChannelSession::OnTable(std::vector<EntryInfo> entries) {
  m_reading = false;
  if (m_phase != Phase::kAwaitTable) return;
  // Set before FlushMerged, which does nothing in other phases. The table is published first and
  // the rounds merged meanwhile second, so a change made during the read follows the channel list.
  m_phase = Phase::kOpen;
  std::vector<Change> changes;
  changes.reserve(entries.size());
  for (EntryInfo& e : entries) changes.push_back(Change{std::move(e.name), std::move(e.value), kLocalPeer});
  Publish(changes, ChannelNowNs());
  FlushMerged();
  ReadNextMessage();
}

// With maxUnhandledSets at 2, the second unanswered set stops reading, and the first answer brings
// the count to 1 and lets it go on.
bool ChannelSession::ReadingPaused() const {
  return m_reading || m_unhandledSets >= m_state->options().limits.maxUnhandledSets;
}

void ChannelSession::ReadNextMessage() {
  if (m_phase != Phase::kOpen && m_phase != Phase::kAwaitTable) return;
  // Beast allows one outstanding read per stream. Several paths call this method when their work
  // ends, and this flag lets just one of them start the read.
  if (!m_readPaused) return;  // a read is pending already
  if (ReadingPaused()) return;
  m_readPaused = false;
  DoRead();
}

void ChannelSession::DoRead() {
  const size_t max = m_state->options().limits.maxFrameBytes;
  // Asks for at most one byte more than the limit allows, enough to detect an oversized message
  // without buffering it. With a limit of 100 and 60 bytes received, room is 41, and a full read
  // makes 101. The other branch keeps the unsigned subtraction from wrapping.
  const size_t room = m_messageBytes <= max ? max + 1 - m_messageBytes : 1;
  m_ws.async_read_some(m_readBuffer, room,
                       beast::bind_front_handler(&ChannelSession::OnRead, shared_from_this()));
}

void ChannelSession::OnRead(beast::error_code ec, size_t bytes) {
  if (ec) {
    Fail("server", ec, "channel read");
    // The reason is chosen before Abort, because Leave passes m_endReason on when it reports the
    // loss.
    if (ec == beast::error::timeout) {
      m_endReason = "answered nothing for " + std::to_string(m_state->options().console.timeoutMs) + " ms";
    } else if (ec == websocket::error::closed || ec == asio::error::eof) {
      m_endReason = "it closed its connection";
    } else {
      m_endReason = ec.message();
    }
    // Once the closing handshake is under way, a failed read is left to OnClose, which ends the
    // session.
    if (m_phase != Phase::kClosing || !m_closeStarted) Abort();
    return;
  }
  // Messages that arrive after closing has begun are discarded unhandled.
  if (m_phase == Phase::kClosing || m_phase == Phase::kClosed) {
    m_readBuffer.clear();
    m_messageBytes = 0;
    if (m_phase == Phase::kClosing) DoRead();
    return;
  }
  m_messageBytes += bytes;
  const bool binary = m_ws.got_binary();
  // Binary content is thrown away piece by piece, yet still counted in m_messageBytes, so the size
  // limit holds for it too.
  if (binary) m_readBuffer.clear();
  const size_t max = m_state->options().limits.maxFrameBytes;
  if (m_messageBytes > max) {
    // Queued before CloseAfterQueue, since Queue accepts nothing once the session is closing. The
    // status therefore goes out ahead of the close frame.
    SendStatus(channel::Level::kError, "frames are limited to " + std::to_string(max) + " bytes");
    return CloseAfterQueue(websocket::close_code::too_big, "frame too large");
  }
  // Text pieces stay in m_readBuffer until the message is complete.
  if (!m_ws.is_message_done()) return DoRead();
  m_messageBytes = 0;
  if (binary) {
    // Client publishing and services are not offered, so no binary frame
    // has a meaning here.
    SendStatus(channel::Level::kError,
               "binary frames are not accepted: this server offers no client publishing");
  } else {
    std::string text = beast::buffers_to_string(m_readBuffer.data());
    m_readBuffer.clear();
    HandleText(text);
  }
  // Set only after the message is handled, when any table read or set it started has been
  // recorded. ReadNextMessage then decides whether to read on or leave that to their completion.
  m_readPaused = true;
  ReadNextMessage();
}

void ChannelSession::HandleText(const std::string& text) {
  const ZELTO_Inst inst = m_state->instance();
  // The callback tells the decoder the type a key holds now, or ZELTO_UNASSIGNED when it has no
  // value.
  channel::Request request =
      channel::DecodeRequest(text, m_state->codecLimits(), [inst](std::string_view key) {
        auto value = GetEntryValue(GetEntry(inst, key));
        return value ? value->type() : ZELTO_UNASSIGNED;
      });
  using channel::Op;
  switch (request.op) {
    case Op::kInvalid:
      return SendStatus(channel::Level::kError, request.problem);
    case Op::kUnsupported:
      return SendStatus(channel::Level::kError, "this server does not offer " + request.name);
    case Op::kSubscribe:
      return HandleSubscribe(request.subscriptions);
    case Op::kUnsubscribe:
      return HandleUnsubscribe(request.subscriptionIds);
    case Op::kGetParameters: {
      auto state = m_state;
      auto names = std::move(request.names);
      auto id = std::move(request.id);
      // The read lambda runs off the strand and uses `this` for IsParameter. ReadTable keeps the
      // session alive until both lambdas are done.
      return ReadTable(
          [state, names = std::move(names), this] {
            std::vector<EntryInfo> found;
            if (names.empty()) {
              for (EntryInfo& e : GetEntries(state->instance(), ""))
                if (IsParameter(e.name)) found.push_back(std::move(e));
              return found;
            }
            for (const std::string& n : names) {
              // Read-only names and names without a value are left out of the answer without an
              // error, so asking for three names may return two.
              if (!IsParameter(n)) continue;
              if (auto v = GetEntryValue(GetEntry(state->instance(), n))) found.push_back(EntryInfo{n, 0, v});
            }
            return found;
          },
          [this, id](std::vector<EntryInfo> found) { QueueText(channel::EncodeParameterValues(found, id)); });
    }
    case Op::kSetParameters:
      return HandleSet(std::move(request));
    case Op::kSubscribeParameters:
      // Subscribing sends no value by itself; Publish sends a parameter when it next changes. The
      // cap is tested before each name, so at the cap even a name already held ends the loop with
      // the error.
      for (std::string& n : request.names) {
        if (m_parameterSubscriptions.size() >= channel::kMaxSubscriptions) {
          SendStatus(channel::Level::kError, "too many parameter subscriptions");
          break;
        }
        // Only names that can be keys are kept, so each costs at most a key.
        if (!CheckKey(n, m_state->codecLimits().maxKeyBytes) && IsParameter(n))
          m_parameterSubscriptions.insert(std::move(n));
      }
      return;
    case Op::kUnsubscribeParameters:
      for (const std::string& n : request.names) m_parameterSubscriptions.erase(n);
      return;
  }
}

// Called on the strand and on the snapshot executor, so it must not touch the strand's state;
// m_state is constant after construction.
bool ChannelSession::IsParameter(const std::string& key) const {
  return !m_state->writeFilter().IsReadOnly(key);
}

// A bad entry is refused with its own status and the others still take effect; only reaching the
// cap ends the loop.
void ChannelSession::HandleSubscribe(const std::vector<channel::Subscription>& subscriptions) {
  std::vector<std::pair<uint32_t, std::string>> added;
  for (const channel::Subscription& s : subscriptions) {
    auto key = m_channelKeys.find(s.channelId);
    if (key == m_channelKeys.end()) {
      SendStatus(channel::Level::kError, "no channel " + std::to_string(s.channelId));
      continue;
    }
    if (m_subscriptions.count(s.id)) {
      SendStatus(channel::Level::kError, "subscription " + std::to_string(s.id) + " is taken");
      continue;
    }
    if (m_subscriptions.size() >= channel::kMaxSubscriptions) {
      SendStatus(channel::Level::kError, "too many subscriptions");
      break;
    }
    // Registered before the value is read, so a change made in between reaches the client through
    // Publish rather than falling between the two.
    m_subscriptions.emplace(s.id, s.channelId);
    m_subscribers[s.channelId].push_back(s.id);
    added.emplace_back(s.id, key->second);
  }
  if (added.empty()) return;
  // Each subscription starts with the key's current value, so a key that
  // rarely changes shows at once.
  auto state = m_state;
  std::vector<std::string> keys;
  for (const auto& a : added) keys.push_back(a.second);
  ReadTable(
      [state, keys = std::move(keys)] {
        // One result per key, null values included, because the completion pairs values[i] with
        // added[i] by position.
        std::vector<EntryInfo> values;
        for (const std::string& k : keys)
          values.push_back(EntryInfo{k, 0, GetEntryValue(GetEntry(state->instance(), k))});
        return values;
      },
      [this, added = std::move(added)](std::vector<EntryInfo> values) {
        // The first value carries the time it is sent, not the time the key last changed.
        const uint64_t now = ChannelNowNs();
        for (size_t i = 0; i < values.size() && i < added.size(); ++i) {
          auto sub = m_subscriptions.find(added[i].first);
          auto channel = m_channels.find(added[i].second);
          // Gone, or its channel replaced, meanwhile.
          if (sub == m_subscriptions.end() || channel == m_channels.end() ||
              channel->second.id != sub->second)
            continue;
          const auto& v = values[i].value;
          // The table may already hold a value of a new kind whose round has not been published
          // here. Its payload would not match the advertised channel, so it is skipped; Publish
          // replaces the channel when that round arrives.
          if (!v || v->type() != channel->second.kind) continue;
          Queue(std::make_shared<const std::string>(
                    channel::EncodeMessageData(added[i].first, now, channel::EncodePayload(*v))),
                true);
        }
      });
}

void ChannelSession::HandleUnsubscribe(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    auto sub = m_subscriptions.find(id);
    // Unknown ids are ignored. The subscription itself is erased last, since sub->second is needed
    // to find and drop the channel's list.
    if (sub == m_subscriptions.end()) continue;
    auto& list = m_subscribers[sub->second];
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    if (list.empty()) m_subscribers.erase(sub->second);
    m_subscriptions.erase(sub);
  }
}

// Sends a status for each refused write, applies the rest, and answers once they have settled.
// Settling can finish inside Apply on this thread or later on another; inlineResult tells the two
// apart.
void ChannelSession::HandleSet(channel::Request request) {
  std::vector<WireError> errors = std::move(request.errors);
  std::vector<RemoteWrite> writes = std::move(request.writes);
  // The same refusals as our own clients' sets: read-only prefixes and the
  // table's budget.
  m_state->writeFilter().Filter(&writes, std::nullopt, &errors);
  for (const WireError& e : errors) SendStatus(channel::Level::kError, DescribeError(e), request.id);
  if (writes.empty()) {
    // A request with an id gets an answer even when every write was refused: an empty value list.
    if (request.id) QueueText(channel::EncodeParameterValues({}, request.id));
    return;
  }
  const auto& urgentWrite = m_state->options().urgentWrite;
  const bool urgent = urgentWrite && std::any_of(writes.begin(), writes.end(), urgentWrite);
  // A copy that outlives this call, because the completion may run after HandleSet has returned.
  // The completion also owns a DispatcherHold, shared because that class cannot be copied, which
  // keeps the session alive until then.
  auto shared = std::make_shared<std::vector<RemoteWrite>>(writes);
  const std::thread::id caller = std::this_thread::get_id();
  auto inlineResult =
      std::make_shared<std::optional<std::pair<std::vector<EntryInfo>, std::vector<std::string>>>>();
  // Settled values are read once the listeners the writes woke have
  // returned, as for our own acks; a write no correction touched stands.
  m_state->consoles().Apply(
      m_peer, true, writes,
      [hold = std::make_shared<DispatcherHold>(shared_from_this()), shared, caller, inlineResult,
       id = request.id] {
        const std::shared_ptr<ChannelSession>& self = hold->session();
        std::vector<EntryInfo> values;
        std::vector<std::string> reasons;
        const std::vector<SettledEntry> settled = self->m_state->Settle(*shared);
        for (size_t i = 0; i < shared->size(); ++i) {
          const RemoteWrite& w = (*shared)[i];
          // Only the last write to a key is answered. For a=1, b=2, a=3 the answer holds b=2 and
          // a=3, unless Settle gives another value.
          bool later = false;
          for (size_t j = i + 1; j < shared->size() && !later; ++j) later = (*shared)[j].key == w.key;
          if (later) continue;
          std::shared_ptr<const Value> value = w.value;
          for (const SettledEntry& s : settled) {
            if (s.key != w.key) continue;
            value = s.value;
            if (!s.reason.empty()) reasons.push_back(CleanName(w.key, 300) + ": " + s.reason);
          }
          values.push_back(EntryInfo{w.key, 0, std::move(value)});
        }
        // Inside Apply the result is only stored, and HandleSet deals with it after Apply returns.
        if (std::this_thread::get_id() == caller) {
          *inlineResult = std::make_pair(std::move(values), std::move(reasons));
          return;
        }
        asio::post(self->m_ws.get_executor(),
                   [self, id, values = std::move(values), reasons = std::move(reasons)]() mutable {
                     // Runs on the strand, so it cannot overtake the increment at the end of
                     // HandleSet, which is still on the strand when this is posted. The count
                     // drops before ReadNextMessage tests it.
                     if (self->m_unhandledSets > 0) --self->m_unhandledSets;
                     self->OnSetHandled(id, std::move(values), std::move(reasons));
                     self->ReadNextMessage();
                   });
      },
      urgent);
  if (*inlineResult) {
    OnSetHandled(request.id, std::move((*inlineResult)->first), std::move((*inlineResult)->second));
  } else {
    ++m_unhandledSets;
  }
}

void ChannelSession::OnSetHandled(std::optional<std::string> id, std::vector<EntryInfo> settled,
                                  std::vector<std::string> reasons) {
  if (m_phase != Phase::kOpen && m_phase != Phase::kAwaitTable) return;
  // Reasons go out even when the request had no id; the value list needs one.
  for (const std::string& r : reasons) SendStatus(channel::Level::kInfo, r, id);
  if (id) QueueText(channel::EncodeParameterValues(settled, id));
}

void ChannelSession::ReadTable(std::function<std::vector<EntryInfo>()> read,
                               std::function<void(std::vector<EntryInfo>)> done) {
  m_reading = true;
  asio::post(m_state->snapshotExecutor(), [self = shared_from_this(), strand = m_ws.get_executor(),
                                           read = std::move(read), done = std::move(done)]() mutable {
    auto result = read();
    asio::post(strand, [self, result = std::move(result), done = std::move(done)]() mutable {
      // Cleared even if the session has closed meanwhile, but then `done` is not run.
      // ReadNextMessage comes after `done`, so the answer is queued before another message is
      // read.
      self->m_reading = false;
      if (self->m_phase == Phase::kOpen || self->m_phase == Phase::kAwaitTable) done(std::move(result));
      self->ReadNextMessage();
    });
  });
}

void ChannelSession::SendUpdate(std::shared_ptr<const std::vector<Change>> changes,
                                std::shared_ptr<const std::string>) {
  const uint64_t now = ChannelNowNs();
  {
    drivora::MutexLock lock(m_inboxMutex);
    m_inbox.push_back(Stamped{std::move(changes), now});
    // Rounds that arrive before the strand gets to run share one posted drain: three quick rounds
    // cause one post, and DrainInbox takes all three.
    if (m_drainDue) return;
    m_drainDue = true;
  }
  // Counted before the post, so the matching NoteRoundTaken cannot come first.
  m_state->fanOut().NoteRoundHanded();
  asio::post(m_ws.get_executor(), [self = shared_from_this()] { self->DrainInbox(); });
}

void ChannelSession::DrainInbox() {
  std::vector<Stamped> rounds;
  {
    drivora::MutexLock lock(m_inboxMutex);
    // Taken and marked as no longer due under one lock, so a round added afterwards posts a new
    // drain. Encoding happens outside the lock and does not hold up SendUpdate.
    rounds.swap(m_inbox);
    m_drainDue = false;
  }
  if (m_phase == Phase::kOpen || m_phase == Phase::kAwaitTable) {
    for (const Stamped& r : rounds) {
      // Tested anew for each round, as publishing one can push the queue over the limit and make
      // the next one merge.
      if (m_phase == Phase::kAwaitTable || MustMerge()) {
        Merge(*r.changes, r.timeNs);
      } else {
        Publish(*r.changes, r.timeNs);
      }
    }
  }
  // Called in every phase, also when the rounds were dropped, to balance the NoteRoundHanded made
  // when the drain was posted.
  m_state->fanOut().NoteRoundTaken();
}

bool ChannelSession::MustMerge() const {
  // Once behind, later rounds merge even if the queue has shrunk below the limit; sent directly,
  // they would overtake older changes still held in m_merged.
  return m_behind || m_waitingBytes > m_state->options().limits.coalesceBytes;
}

void ChannelSession::Merge(const std::vector<Change>& changes, uint64_t timeNs) {
  m_behind = true;
  for (const Change& c : changes) {
    // A key keeps its first position but takes its latest value and time: k=1, j=5, k=2 leaves
    // k=2, then j=5.
    auto [it, added] = m_merged.try_emplace(c.key, c, timeNs);
    if (added) {
      m_mergedOrder.push_back(c.key);
    } else {
      it->second = {c, timeNs};
    }
  }
}

void ChannelSession::FlushMerged() {
  if (!m_behind || m_phase != Phase::kOpen) return;
  // Matters when frames are still queued, as when OnTable or Shutdown calls this. From OnWrite the
  // queue is empty and m_waitingBytes is 0.
  if (m_waitingBytes > m_state->options().limits.coalesceBytes) return;
  m_behind = false;
  std::vector<Change> changes;
  changes.reserve(m_mergedOrder.size());
  uint64_t latest = 0;
  for (const std::string& key : m_mergedOrder) {
    auto& [change, time] = m_merged[key];
    // The whole flush is stamped with its newest time: changes from times 10 and 30 both go out as
    // 30.
    latest = std::max(latest, time);
    changes.push_back(std::move(change));
  }
  m_merged.clear();
  m_mergedOrder.clear();
  Publish(changes, latest);
}

// Sorts the round into four lists and queues them in a fixed order: unadvertised channels, new
// channels, messages, parameters. A change that opens a channel sends no message on it; the client
// gets the value when it subscribes.
void ChannelSession::Publish(const std::vector<Change>& changes, uint64_t timeNs) {
  std::vector<channel::ChannelInfo> advertised;
  std::vector<uint32_t> unadvertised;
  std::vector<EntryInfo> parameters;
  std::vector<std::shared_ptr<const std::string>> messages;
  for (const Change& c : changes) {
    if (!c.value || c.value->type() == ZELTO_UNASSIGNED) continue;
    const ZELTO_Type kind = c.value->type();
    auto it = m_channels.find(c.key);
    if (it == m_channels.end() || it->second.kind != kind) {
      if (it != m_channels.end()) {
        const uint32_t old = it->second.id;
        unadvertised.push_back(old);
        // Subscriptions belong to a channel, not a key, so they end with the old channel and the
        // client must subscribe to the new one. If k moves from channel 3 to 7, a late subscribe
        // to 3 is answered with "no channel 3".
        for (uint32_t sub : m_subscribers[old]) m_subscriptions.erase(sub);
        m_subscribers.erase(old);
        m_channelKeys.erase(old);
      }
      const uint32_t id = m_nextChannel++;
      m_channels[c.key] = Channel{id, kind};
      m_channelKeys[id] = c.key;
      advertised.push_back(channel::ChannelInfo{id, c.key, kind});
    } else if (auto subs = m_subscribers.find(it->second.id); subs != m_subscribers.end()) {
      // Encoded once per change, then wrapped for each subscription id.
      const std::string payload = channel::EncodePayload(*c.value);
      for (uint32_t sub : subs->second)
        messages.push_back(
            std::make_shared<const std::string>(channel::EncodeMessageData(sub, timeNs, payload)));
    }
    if (m_parameterSubscriptions.count(c.key)) parameters.push_back(EntryInfo{c.key, 0, c.value});
  }
  if (!unadvertised.empty()) QueueText(channel::EncodeUnadvertise(unadvertised));
  if (!advertised.empty()) QueueText(channel::EncodeAdvertise(advertised));
  for (auto& m : messages) Queue(std::move(m), true);
  if (!parameters.empty()) QueueText(channel::EncodeParameterValues(parameters, std::nullopt));
}

void ChannelSession::SendStatus(channel::Level level, const std::string& message,
                                const std::optional<std::string>& id) {
  QueueText(channel::EncodeStatus(level, message, id));
}

void ChannelSession::QueueText(std::string text) {
  Queue(std::make_shared<const std::string>(std::move(text)), false);
}

void ChannelSession::Queue(std::shared_ptr<const std::string> bytes, bool binary) {
  // Frames offered while accepting or after closing has begun are dropped, so a closing session's
  // queue can only drain.
  if (m_phase != Phase::kOpen && m_phase != Phase::kAwaitTable) return;
  const size_t size = bytes->size();
  m_queue.push_back(Frame{std::move(bytes), binary});
  // The frame in flight is not counted in m_waitingBytes. Frames of 10, 20 and 30 bytes leave 50
  // waiting; when the first is out, OnWrite takes off the 20 of the next and 30 remain.
  if (!m_writing) return DoWrite();
  m_waitingBytes += size;
  // Only answers to the client's own requests can pile up this far (changes
  // are merged long before), and a single large answer alone is let through.
  if (m_waitingBytes > m_state->options().limits.maxQueuedBytes && m_queue.size() > 2) {
    std::fprintf(stderr, "zelto server: closing channel client: it does not read (%zu bytes queued)\n",
                 m_waitingBytes);
    AbortNonReader();
  }
}

void ChannelSession::DoWrite() {
  m_writing = true;
  // The async write uses these bytes in place. The frame stays at the front until OnWrite pops it,
  // and adding to the back of a deque leaves references to its elements valid.
  const Frame& f = m_queue.front();
  m_ws.binary(f.binary);
  // One timer per stall interval, not per frame: a frame costs about as
  // much as arming a timer.
  if (const int ms = m_state->options().limits.writeStallTimeoutMs; ms > 0 && !m_stallArmed) {
    m_stallArmed = true;
    m_writesAtCheck = m_writesDone;
    m_stallTimer.expires_after(std::chrono::milliseconds(ms));
    m_stallTimer.async_wait(beast::bind_front_handler(&ChannelSession::OnWriteStall, shared_from_this()));
  }
  m_ws.async_write(asio::buffer(*f.bytes),
                   beast::bind_front_handler(&ChannelSession::OnWrite, shared_from_this()));
}

void ChannelSession::OnWriteStall(beast::error_code ec) {
  m_stallArmed = false;
  if (ec || !m_writing || m_phase == Phase::kClosed) return;
  // A stall is thus noticed after one to two intervals. At 5000 ms, if a frame completes at 1 s
  // and the next one hangs, the check at 5 s sees progress and the one at 10 s closes the
  // connection.
  if (m_writesDone != m_writesAtCheck) {  // frames went out meanwhile: watch the next interval
    m_stallArmed = true;
    m_writesAtCheck = m_writesDone;
    m_stallTimer.expires_after(std::chrono::milliseconds(m_state->options().limits.writeStallTimeoutMs));
    m_stallTimer.async_wait(beast::bind_front_handler(&ChannelSession::OnWriteStall, shared_from_this()));
    return;
  }
  std::fprintf(stderr, "zelto server: closing channel client: it does not read (no frame sent for %d ms)\n",
               m_state->options().limits.writeStallTimeoutMs);
  AbortNonReader();
}

void ChannelSession::OnWrite(beast::error_code ec, size_t) {
  m_writing = false;
  ++m_writesDone;
  if (ec) {
    Fail("server", ec, "channel write");
    return Abort();
  }
  // The queue is left as it is: after an abort nothing more is sent.
  if (m_phase == Phase::kClosed) return;
  m_queue.pop_front();
  if (!m_queue.empty()) {
    m_waitingBytes -= m_queue.front().bytes->size();
    return DoWrite();
  }
  FlushMerged();
  // FlushMerged may have started a new write, whose own completion comes back here. The close
  // begins only when nothing is being written.
  if (m_writing) return;
  if (m_closeReason) DoClose();
}

void ChannelSession::Shutdown() {
  asio::post(m_ws.get_executor(), [self = shared_from_this()] {
    if (self->m_phase == Phase::kClosed || self->m_phase == Phase::kClosing) return;
    if (self->m_phase == Phase::kAccepting) return self->Abort();
    // Before CloseAfterQueue, because Leave discards the merged changes.
    self->FlushMerged();
    self->CloseAfterQueue(websocket::close_code::going_away, "server stopping");
    // With no write in flight the close has already started and Beast's handshake timeout limits
    // it. Otherwise the timer below tears the connection down if the queue has not drained in
    // time.
    if (!self->m_writing) return;
    self->m_closeTimer.expires_after(kChannelCloseTimeout);
    self->m_closeTimer.async_wait([self](beast::error_code ec) {
      if (!ec && self->m_phase == Phase::kClosing && !self->m_closeStarted) self->AbortNonReader();
    });
  });
}

void ChannelSession::Evict() {
  asio::post(m_ws.get_executor(), [self = shared_from_this()] {
    // Set before Abort, which reports it. An evicted client gets no close frame.
    self->m_endReason = "it gave way to a newer connection";
    self->Abort();
  });
}

void ChannelSession::CloseAfterQueue(websocket::close_code code, const char* reason) {
  if (m_phase == Phase::kClosing || m_phase == Phase::kClosed) return;
  // Reports the loss and stops new rounds at once, while frames already queued are still sent.
  // OnWrite starts the close after the last of them.
  Leave();
  m_phase = Phase::kClosing;
  m_closeReason = websocket::close_reason(code, reason);
  if (!m_writing) DoClose();
}

void ChannelSession::DoClose() {
  // Reached from CloseAfterQueue and from OnWrite; the closing handshake may start only once.
  if (m_closeStarted) return;
  m_closeStarted = true;
  m_ws.async_close(*m_closeReason, beast::bind_front_handler(&ChannelSession::OnClose, shared_from_this()));
}

void ChannelSession::OnClose(beast::error_code ec) {
  if (ec) Fail("server", ec, "channel close");
  m_phase = Phase::kClosed;
  // Pending timer handlers hold a reference to the session, so cancelling them lets it be
  // destroyed without waiting for them to expire.
  m_stallTimer.cancel();
  m_closeTimer.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(m_ws).socket().close(ignored);
}

void ChannelSession::Abort() {
  if (m_phase == Phase::kClosed) return;
  // Before the phase changes, because Leave tells by kAccepting that a session was never
  // registered and has no loss to report.
  Leave();
  m_phase = Phase::kClosed;
  m_stallTimer.cancel();
  m_closeTimer.cancel();
  // Pending operations complete with an error, and their handlers then find the phase closed.
  beast::get_lowest_layer(m_ws).close();
}

void ChannelSession::AbortNonReader() {
  beast::error_code ignored;
  // A linger time of zero makes the close reset the connection and discard unsent data, which
  // would otherwise stay in the kernel for a peer that does not read. It must be set before Abort
  // closes the socket.
  beast::get_lowest_layer(m_ws).socket().set_option(asio::socket_base::linger(true, 0), ignored);
  Abort();
}

void ChannelSession::Leave() {
  if (!m_consoleGone && m_phase != Phase::kAccepting) {
    m_consoleGone = true;
    m_state->consoles().Lost(m_peer, "channel client", m_endReason);
  }
  // Also set when accepting was cut short: the destructor sees kClosed by then and would otherwise
  // report a loss.
  m_consoleGone = true;
  // No further rounds should arrive; those already in the inbox are dropped by DrainInbox's phase
  // test.
  m_state->RemoveSink(this);
  m_merged.clear();
  m_mergedOrder.clear();
}

}  // namespace zelto::net
