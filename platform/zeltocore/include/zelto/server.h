// server.h: serves one instance to the network over WebSocket and HTTP.
//
// The protocol is described in docs/protocol.md, its constants in
// protocol.h. The server's instance is the authority: clients' writes enter
// it through ApplyRemoteWrites (peer.h), and every change of it goes out to
// every client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/peer.h"
#include "zelto/protocol.h"
#include "zelto/zelto.h"

namespace zelto {

// Bounds on what one client can make the server hold or do. Those the
// protocol names start from its limits (protocol.h).
struct ServerLimits {
  size_t maxFrameBytes = kMaxFrameBytes;
  size_t maxKeyBytes = kMaxKeyBytes;
  size_t maxStringBytes = kMaxStringBytes;
  size_t maxEntriesPerMessage = kMaxEntriesPerMessage;
  size_t maxTableEntries = kMaxTableEntries;
  // Keys and values as a snapshot encodes them, about; a write that would
  // take the table past it is refused (table_too_large), so no client can
  // make the server hold or send a snapshot much larger.
  size_t maxTableBytes = kMaxTableBytes;
  // Open connections. Without a token every connection, HTTP or WebSocket,
  // takes one of maxConnections. With a token, a connection takes one of
  // maxUnauthenticated (the pre-token pool) when it is accepted and holds it
  // until its hello's token is accepted, when it moves to one of
  // maxConnections; plain HTTP connections (the pages are public) stay in
  // the pre-token pool and are closed after one response. So clients without
  // the token can hold at most maxUnauthenticated connections and never a
  // token holder's. A connection that finds the main pool full is answered
  // 503 and closed at once, without its request being read; in a full
  // pre-token pool the connection that has waited longest gives way instead
  // (dropped; 503 if it had not sent its request), so that reconnecting as
  // fast as possible cannot keep a token holder from its hello. A client
  // whose token is accepted while every main slot is taken is closed with
  // 1013.
  size_t maxConnections = 64;
  size_t maxUnauthenticated = 16;  // at least 1
  // Output per client. Updates for a client that has a frame waiting behind
  // the one being written, or more than coalesceBytes waiting, are merged
  // into one pending set (the latest value of each key), sent after the next
  // write while less than coalesceBytes wait, so a client that is merely
  // behind catches up with at most one entry per key. A client is closed when
  // its output makes no progress for writeStallTimeoutMs (no write completed
  // and the peer acknowledged no byte for that long: it does not read),
  // checked once per interval of an eighth of it (10 ms to 1 s), so the close
  // may come up to an interval later; or when its queue of other frames
  // (answers to its own messages) still exceeds maxQueuedBytes.
  size_t coalesceBytes = 64 * 1024;
  size_t maxQueuedBytes = 1024 * 1024;
  // The kernel's send buffer of each WebSocket client (SO_SNDBUF; 0 leaves
  // the kernel's own, which grows to megabytes). Updates are published as
  // soon as they are made, so a client that reads slowly must fall behind in
  // the server's queue, where its updates are merged, not in the kernel's,
  // where every small frame would wait its turn.
  size_t sendBufferBytes = 64 * 1024;
  int writeStallTimeoutMs = 10000;  // 0: no limit
  // Time to send an HTTP request, and from the upgrade to hello.
  int helloTimeoutMs = 5000;
  // With a token, the time a connection of the pre-token pool has to send its
  // HTTP request, counted from its accept, and from the upgrade to hello; the
  // shorter of it and helloTimeoutMs applies.
  int unauthenticatedHelloMs = 1000;
  // Sets of one client whose listener calls have not run yet. Beyond it the
  // server stops reading from that client until they have, so no client can
  // queue unbounded work ahead of the others.
  size_t maxUnhandledSets = 4;
  // Messages a network thread reads from its clients other than consoles in
  // one turn of its event loop, and from each of them (at least 1 each).
  // Beyond them a client waits for a later turn, so a console's message
  // waits behind at most one turn's reads however many clients flood the
  // thread, and no client can keep a thread to itself. Consoles read at once.
  size_t turnReads = 16;
  size_t sessionReadsPerTurn = 4;
};

// Consoles: clients whose hello says "console": true (docs/protocol.md). A
// console is pinged at the WebSocket level and counts as lost when its
// connection closes or breaks, or when it answers nothing for timeoutMs. A
// console holds control from its first write of boolean true to one of
// holdKeys until every hold key reads other than true; when a console that
// holds control is lost while a hold key still reads true, the server
// applies lossWrites as a client of its own would, so the instance's
// listeners react to them as to any write. A plain client's leaving changes
// nothing.
struct ConsoleOptions {
  int timeoutMs = 500;
  std::vector<std::string> holdKeys;
  std::vector<RemoteWrite> lossWrites;
  // Entries a console feeds, such as a joystick's axes. When a console is
  // lost, whether or not it held control, every entry under these prefixes
  // that it wrote is written neutral(key, value it holds now) as a client's
  // write, so nothing goes on acting on a lost operator's last input. A null
  // result leaves that entry as it is. Called on a server thread; must not
  // block.
  std::vector<std::string> feedPrefixes;
  std::function<std::shared_ptr<Value>(const std::string& key, const Value& current)> neutral;
};

// Why an entry written by a client settled on another value once the
// instance's listeners had handled the write, for the ack ("" when unknown).
// Asked only when no correction of that write named its reason
// (SetEntryTypeValueIf); the named reason goes in the ack unasked. Called on
// the instance's dispatcher thread; must not block.
using SettledReason =
    std::function<std::string(const std::string& key, const Value& written, const Value& settled)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = kDefaultPort;               // 0 picks a free port; see Server::GetPort
  std::string token;                          // empty: no token is asked for
  std::string webRoot;                        // empty: no pages, every HTTP GET is 404
  std::vector<std::string> readOnlyPrefixes;  // keys clients may not write
  ServerLimits limits;
  ConsoleOptions console;
  SettledReason settledReason;  // may be empty
  // Writes that go ahead of every other client's queued writes (see
  // ApplyRemoteWritesThen in peer.h): only changes that make the system safer
  // whatever came before, such as engaging an emergency stop. A set holding
  // one is urgent as a whole. May be empty.
  std::function<bool(const RemoteWrite& write)> urgentWrite;
  // Threads that run the sessions (at least 1). Each connection's work runs
  // on one of them at a time, so more threads serve more clients at once;
  // the fan-out of each change still costs one write per client.
  size_t networkThreads = 1;
};

// Thread-safe. Network work runs on the server's own threads, which Stop
// joins; the instance's listeners still run on the instance's dispatcher.
class ZELTO_API Server {
 public:
  Server(ZELTO_Inst inst, ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. On failure returns false and, when error is not
  // null, sets it to a message naming the address and the reason.
  bool Start(std::string* error);
  // The bound port (the one picked when options.port was 0); 0 before Start.
  uint16_t GetPort() const;
  // Sends every client the changes made before the call, then closes every
  // connection and joins the server's threads. Idempotent.
  void Stop();
  // Connections holding a slot, in both pools (see ServerLimits).
  size_t GetConnectionCount() const;
  // Connections holding a slot of the pre-token pool (0 without a token).
  size_t GetUnauthenticatedCount() const;
  // Connections refused since Start: no free slot or no file descriptor to
  // spare (each got 503 at once and was closed), or gave way in the
  // pre-token pool.
  uint64_t GetRefusedCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// True when address is a loopback address (127.0.0.0/8, ::1, "localhost").
ZELTO_API bool IsLoopbackAddress(const std::string& address);

// A listen address: "ADDR:PORT", "[v6]:PORT" or ":PORT" (ADDR 127.0.0.1),
// the port 0 to pick a free one. False, with *address and *port untouched,
// for any other text. Whether ADDR is an IP address is Server::Start's to
// say.
ZELTO_API bool ParseListenAddress(std::string_view text, std::string* address, uint16_t* port);

}  // namespace zelto
