// SharedState.cpp: the parts the sessions share, and the steps that go
// through more than one of them.
#include "net/SharedState.h"

#include <thread>

namespace zelto::net {

namespace {

CodecLimits ToCodecLimits(const ServerLimits& limits) {
  CodecLimits c;
  c.maxKeyBytes = limits.maxKeyBytes;
  c.maxStringBytes = limits.maxStringBytes;
  c.maxEntriesPerMessage = limits.maxEntriesPerMessage;
  return c;
}

}  // namespace

SharedState::SharedState(ZELTO_Inst inst, ServerOptions options, uint16_t port,
                         asio::any_io_executor snapshots,
                         const std::vector<asio::io_context*>& networkContexts)
    : m_inst(inst),
      m_options(std::move(options)),
      m_codecLimits(ToCodecLimits(m_options.limits)),
      m_port(port),
      m_snapshots(std::move(snapshots)),
      m_slots(m_options.limits),
      m_fanOut(inst),
      m_writeFilter(inst, m_options),
      m_consoles(inst, m_options.console),
      m_snapshotCache(inst) {
  for (asio::io_context* context : networkContexts) {
    // The turn goes behind whatever the loop holds, its poll of the sockets
    // included. It runs only while the network threads do, when the server
    // holds this state. Between turns the thread, busy with clients that
    // wait for turns, gives up its CPU for a moment: a thread it woke and
    // that was queued behind it there (the instance's dispatcher with a
    // stop, say) runs now instead of after its time slice.
    auto turns = std::make_unique<ReadTurns>(m_options.limits.sessionReadsPerTurn, m_options.limits.turnReads,
                                             [context](ReadTurns& self) {
                                               asio::post(*context, [&self] {
                                                 std::this_thread::yield();
                                                 self.NextTurn();
                                               });
                                             });
    m_readTurns.emplace_back(context, std::move(turns));
  }
}

ReadTurns& SharedState::readTurns(const asio::execution_context& context) {
  for (auto& [c, turns] : m_readTurns)
    if (c == &context) return *turns;
  return *m_readTurns.front().second;  // not reached: every session runs on a network context
}

void SharedState::ClearReadTurns() {
  for (auto& entry : m_readTurns) entry.second->Clear();
}

void SharedState::AddSink(const std::shared_ptr<UpdateSink>& sink, PeerId peer) {
  // What changed while the feed slept reached no round: the table's bytes
  // are read again on the snapshot worker (a whole table is milliseconds'
  // work), ahead of this session's snapshot, and so before its first
  // message is read.
  if (m_fanOut.Add(sink, peer))
    asio::post(m_snapshots, [self = shared_from_this()] { self->m_writeFilter.Recount(); });
}

void SharedState::Publish(const std::vector<Change>& batch) {
  if (batch.empty()) return;
  m_consoles.NoteBatch(batch);
  auto latest = std::make_shared<const std::vector<Change>>(LatestChanges(batch));
  m_writeFilter.NoteChanges(*latest);
  m_fanOut.Publish(std::move(latest));
}

std::vector<SettledEntry> SharedState::Settle(const std::vector<RemoteWrite>& writes) const {
  std::vector<SettledEntry> settled;
  for (size_t i = 0; i < writes.size(); ++i) {
    const RemoteWrite& w = writes[i];
    bool later = false;  // only the last write of a key counts
    for (size_t j = i + 1; j < writes.size() && !later; ++j) later = writes[j].key == w.key;
    if (later) continue;
    auto now = GetEntryValue(GetEntry(m_inst, w.key));
    if (!now || *now == *w.value) continue;
    std::string reason =
        m_options.settledReason ? m_options.settledReason(w.key, *w.value, *now) : std::string();
    settled.push_back(SettledEntry{w.key, std::move(now), std::move(reason)});
  }
  return settled;
}

void SharedState::ShutdownAll() {
  m_slots.Stop();
  m_fanOut.Stop();
  m_connections.ShutdownAll();
}

}  // namespace zelto::net
