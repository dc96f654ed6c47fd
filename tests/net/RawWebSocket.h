// RawWebSocket.h: a deliberately minimal WebSocket client over a plain socket,
// for tests that must misbehave (never read, send oversized or binary
// frames, send a foreign Origin) or look at exact frames and HTTP statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nettest {

struct Frame {
  uint8_t opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  int closeCode() const;  // for a close frame with a status code: the code, else -1
};

// One connection, used from one thread at a time. Frames are read one by one
// as they arrive: a fragmented message comes as its frames, pings are not
// answered, and only WaitForClose and AnswerClose answer a close frame.
class RawWebSocket {
 public:
  // Connects to 127.0.0.1:port and asks to upgrade `path` with the extra
  // header lines given ("Origin: http://x"; a "Host:" line replaces the
  // default "Host: 127.0.0.1:port"). receiveBuffer > 0 shrinks the
  // socket's receive buffer before connecting. Null when no TCP connection;
  // otherwise status() is 0 when the request could not be sent or no answer
  // came within 5 s.
  static std::unique_ptr<RawWebSocket> Connect(uint16_t port, const std::vector<std::string>& headers = {},
                                               int receiveBuffer = 0, const std::string& path = "/zelto");
  ~RawWebSocket();  // closes the socket if it is still open
  // Resets the connection (an RST, as a broken link or a crashed peer's
  // kernel may send) instead of closing it.
  void Reset();

  int status() const { return m_status; }  // HTTP status of the upgrade answer (0: none)
  // After a refused upgrade: the answer's body, read until the server closes
  // (at most `timeout`).
  std::string RefusalBody(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends one unfragmented, masked frame; false when the socket would not
  // take it all (the server closed, or this side did).
  bool SendText(const std::string& text) { return SendFrame(1, text); }
  bool SendBinary(const std::string& data) { return SendFrame(2, data); }
  bool SendFrame(uint8_t opcode, const std::string& payload);
  // Bytes as they are, for frames no proper client would send.
  bool SendRaw(const std::string& bytes);

  // The next frame, or nothing on timeout or end of stream.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text frame whose payload contains `needle` (others are skipped);
  // nothing on timeout, at the end of the stream or at a close frame, which
  // is consumed and not answered.
  std::optional<std::string> ReadTextContaining(const std::string& needle,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server's close frame, answers it and closes the socket
  // (see AnswerClose); returns its code (-1 for a close frame without one),
  // -1 when the stream ended without a close frame, -2 on timeout.
  int WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the closing handshake the server began with `close`: echoes its
  // code and closes the socket. A server tears a connection down once the
  // client has closed its end, so a client that keeps it open holds the
  // server's session until the server's close timeout. Everything after it
  // fails: sends return false, reads nothing.
  void AnswerClose(const Frame& close);

  // Receives until at least `n` bytes not yet consumed are buffered (true),
  // or until `timeout` passes or the stream ends (false).
  bool Buffer(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return Fill(n, std::chrono::steady_clock::now() + timeout);
  }

  // Reads like a slow client: one recv of at most `chunk` bytes, then a
  // pause of `pause`, until the next frame is complete (then returns it) or
  // `timeout` passes.
  std::optional<Frame> ReadSlowly(size_t chunk, std::chrono::milliseconds pause,
                                  std::chrono::milliseconds timeout);

  // Sends hello (with token when not empty) and returns the first frame
  // that comes back.
  std::optional<Frame> Hello(const std::string& token = {});

 private:
  explicit RawWebSocket(int fd) : m_fd(fd) {}
  // Receives into m_in until it holds `n` bytes (true) or the deadline
  // passes or the stream ends (false), at most `maxChunk` bytes a recv.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline, size_t maxChunk = 65536);

  int m_fd = -1;  // -1 once closed
  int m_status = 0;
  bool m_ended = false;  // the stream ended (or failed) while reading, or this side closed it
  std::string m_in;      // received, not yet consumed
};

// One plain HTTP/1.1 request with "Connection: close" to 127.0.0.1:port,
// read to the end of the stream (at most 5 s); status 0 when no connection,
// no request sent or no complete header came back.
struct HttpResult {
  int status = 0;
  std::string headers;  // the status line and header lines as received, all lower-cased
  std::string body;
};
HttpResult HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {});

}  // namespace nettest
