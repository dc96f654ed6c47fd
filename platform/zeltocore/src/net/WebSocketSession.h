// WebSocketSession.h: one client of the protocol: hello and token check, the
// read loop that applies writes at once, and a bounded write queue.
//
// Threads: all work runs on the connection's strand. Send and Shutdown may be
// called from any thread (the instance's publisher thread sends updates);
// they post to the strand and return at once.
//
// The write queue is bounded by ServerLimits::maxQueuedBytes, counting every
// queued frame except the one being written: a client that stops reading is
// closed (its socket torn down, no close handshake) once it is exceeded, and
// no other session ever waits for it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/Beast.h"
#include "net/MessageCodec.h"
#include "net/SharedState.h"

namespace zelto::net {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession>, public UpdateSink {
 public:
  // `admitted`: the session holds a connection slot and releases it when done.
  WebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, bool admitted);
  ~WebSocketSession() override;

  // Completes the upgrade requested by `request`.
  void Run(http::request<http::string_body> request);
  void Send(std::shared_ptr<const std::string> frame) override;
  void Shutdown() override;

 private:
  enum class Phase { kAccepting, kAwaitHello, kOpen, kClosing, kClosed };

  void OnAccept(beast::error_code ec);
  void OnHelloTimeout(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t bytes);
  void HandleText(const std::string& text);
  void HandleHello(const ClientMessage& message);
  void HandleSet(ClientMessage message);

  void Queue(std::shared_ptr<const std::string> frame);
  void QueueText(std::string text);
  void SendError(const WireError& error);
  void DoWrite();
  void OnWrite(beast::error_code ec, size_t bytes);
  // Sends what is queued, then the close frame; reads no further messages.
  void CloseAfterQueue(websocket::close_code code, const char* reason);
  void DoClose();
  void OnClose(beast::error_code ec);
  // Tears the socket down at once.
  void Abort();
  void Leave();  // stops updates and the hello timer

  websocket::stream<beast::tcp_stream> m_ws;
  // Constant after construction.
  const std::shared_ptr<SharedState> m_state;
  const PeerId m_peer;
  const bool m_admitted;

  // State below is used on the strand only.
  asio::steady_timer m_helloTimer;
  Phase m_phase = Phase::kAccepting;
  beast::flat_buffer m_readBuffer;
  size_t m_messageBytes = 0;  // bytes of the message being read so far
  std::deque<std::shared_ptr<const std::string>> m_queue;  // front is in flight while m_writing
  size_t m_queuedBytes = 0;                                 // bytes in m_queue not yet in flight
  bool m_writing = false;
  bool m_closeStarted = false;
  std::optional<websocket::close_reason> m_closeReason;  // sent once the queue is empty
  std::string m_name;                                    // from hello, for diagnostics
};

}  // namespace zelto::net
