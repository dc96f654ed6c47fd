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
  uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  int closeCode() const;  // for a close frame: its status code, else -1
};

class RawWebSocket {
 public:
  // Connects to 127.0.0.1:port and asks to upgrade `path` with the extra
  // header lines given ("Origin: http://x"; a "Host:" line replaces the
  // default "Host: 127.0.0.1:port"). receiveBuffer > 0 shrinks the
  // socket's receive buffer before connecting. Null when no TCP connection.
  static std::unique_ptr<RawWebSocket> Connect(uint16_t port, const std::vector<std::string>& headers = {},
                                               int receiveBuffer = 0, const std::string& path = "/zelto");
  ~RawWebSocket();

  int status() const { return m_status; }  // HTTP status of the upgrade answer (0: none)
  // After a refused upgrade: the answer's body, read until the server closes
  // (at most `timeout`).
  std::string RefusalBody(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool SendText(const std::string& text) { return SendFrame(1, text); }
  bool SendBinary(const std::string& data) { return SendFrame(2, data); }
  bool SendFrame(uint8_t opcode, const std::string& payload);
  // Bytes as they are, for frames no proper client would send.
  bool SendRaw(const std::string& bytes);

  // The next frame, or nothing on timeout or end of stream.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text frame whose payload contains `needle` (others are skipped);
  // stops at a close frame or the end of the stream.
  std::optional<std::string> ReadTextContaining(const std::string& needle,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server's close frame (its code) or end of stream (-1
  // when the stream ended without one, -2 on timeout).
  int WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Reads like a slow client: at most `chunk` bytes from the socket each
  // `pause`, until the next frame is complete (then returns it) or `timeout`
  // passes.
  std::optional<Frame> ReadSlowly(size_t chunk, std::chrono::milliseconds pause, std::chrono::milliseconds timeout);

  // Sends hello (with token when not empty) and returns the first answer.
  std::optional<Frame> Hello(const std::string& token = {});

 private:
  explicit RawWebSocket(int fd) : m_fd(fd) {}
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline, size_t maxChunk = 65536);
  size_t m_maxChunk = 65536;

  int m_fd = -1;
  int m_status = 0;
  bool m_ended = false;  // the stream ended (or failed) while reading
  std::string m_in;  // received, not yet consumed
};

// One plain HTTP/1.1 request to 127.0.0.1:port; returns status, headers and body.
struct HttpResult {
  int status = 0;
  std::string headers;  // raw header block, lower-cased names
  std::string body;
};
HttpResult HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {});

}  // namespace nettest
