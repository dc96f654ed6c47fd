// RawWebSocket.cpp: frames by hand over a POSIX socket (client side: masked).
#include "net/RawWebSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace nettest {

namespace {

// Returns a connected loopback socket that the caller must close, or -1. A `receiveBuffer` of 0
// keeps the system's default size.
int ConnectTcp(uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect because TCP agrees its window scaling during the handshake; a small buffer
  // set then limits how much the server can send ahead of a reader that does not read.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. With MSG_NOSIGNAL a peer that has
    // closed gives an error and a false result here, not a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads until `end` appears in *buf or the deadline passes.
bool ReadUntil(int fd, std::string* buf, const std::string& end,
               std::chrono::steady_clock::time_point deadline) {
  // Searches the whole buffer each round, so an `end` split between two recvs is still found. On
  // false, *buf keeps what has arrived, which HttpRequest relies on.
  while (buf->find(end) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf->append(chunk, size_t(n));
  }
  return true;
}

int StatusOf(const std::string& head) {
  // "HTTP/1.1 101 Switching Protocols"
  size_t sp = head.find(' ');
  // atoi stops at the space after the number: "HTTP/1.1 101 Switching Protocols" gives 101.
  return sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
}

}  // namespace

int Frame::closeCode() const {
  if (opcode != 8 || payload.size() < 2) return -1;
  // The code is big-endian: bytes 0x03 0xE8 give 1000. Without the unsigned casts a byte such as
  // 0xE8 could be sign-extended and spoil the result.
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::unique_ptr<RawWebSocket> RawWebSocket::Connect(uint16_t port, const std::vector<std::string>& headers,
                                                    int receiveBuffer, const std::string& path) {
  int fd = ConnectTcp(port, receiveBuffer);
  if (fd < 0) return nullptr;
  // From here `ws` owns the socket, so the early returns below need no close. The constructor is
  // private, which rules out make_unique.
  std::unique_ptr<RawWebSocket> ws(new RawWebSocket(fd));
  const bool ownHost = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    return h.size() >= 5 && ::strncasecmp(h.c_str(), "host:", 5) == 0;
  });
  std::string req = "GET " + path + " HTTP/1.1\r\n";
  if (!ownHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  if (!WriteAll(fd, req)) return ws;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (!ReadUntil(fd, &ws->m_in, "\r\n\r\n", deadline)) return ws;
  size_t end = ws->m_in.find("\r\n\r\n");
  ws->m_status = StatusOf(ws->m_in.substr(0, end));
  // Only the header is removed. Bytes that came in the same recv stay in m_in: the server's first
  // frames after an upgrade, or the start of the body that RefusalBody returns.
  ws->m_in.erase(0, end + 4);
  return ws;
}

std::string RawWebSocket::RefusalBody(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asks for one byte more than is held, so each round takes whatever comes next, until the stream
  // ends or the deadline passes.
  while (!m_ended && Fill(m_in.size() + 1, deadline)) {
  }
  return m_in;
}

RawWebSocket::~RawWebSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

void RawWebSocket::Reset() {
  if (m_fd < 0) return;
  // Linger switched on with a time of zero makes close drop unsent data and send an RST in place
  // of the normal FIN.
  const linger abort{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(m_fd);
  m_fd = -1;
  m_ended = true;
}

bool RawWebSocket::SendFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  // 0x80 is the FIN bit: the frame is a whole message. In the second byte the same bit says that
  // the payload is masked.
  f.push_back(static_cast<char>(0x80 | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    // 126 announces a 16-bit big-endian length: 300 bytes are sent as 126, 0x01, 0x2C. From 65536
    // bytes on, 127 and a 64-bit length are used.
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  // The key travels in the frame ahead of the payload, so the server gets the text back with the
  // same XOR: 'H' (0x48) goes out as 0x48 ^ 0x12 = 0x5A.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return WriteAll(m_fd, f);
}

bool RawWebSocket::SendRaw(const std::string& bytes) { return WriteAll(m_fd, bytes); }

bool RawWebSocket::Fill(size_t n, std::chrono::steady_clock::time_point deadline, size_t maxChunk) {
  // `n` is the total wanted in m_in, not an amount to add. Enough buffered bytes succeed even
  // after the deadline or after the socket is closed; a recv may also bring more than `n`, which
  // stays for later reads.
  while (m_in.size() < n) {
    if (m_fd < 0) return false;  // closed by this side: nothing more will come
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t got = ::recv(m_fd, chunk, std::min(sizeof chunk, maxChunk), 0);
    if (got <= 0) {
      m_ended = true;
      return false;
    }
    m_in.append(chunk, size_t(got));
  }
  return true;
}

std::optional<Frame> RawWebSocket::ReadSlowly(size_t chunk, std::chrono::milliseconds pause,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A whole frame already buffered is returned at once.
    if (auto frame = Read(std::chrono::milliseconds(0)); frame) return frame;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    const size_t before = m_in.size();
    if (!Fill(before + 1, std::chrono::steady_clock::now() + pause, chunk) && m_in.size() == before) continue;
    std::this_thread::sleep_for(pause);  // the pace of a slow reader, not a wait for a condition
  }
}

std::optional<Frame> RawWebSocket::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Nothing is erased from m_in until the whole frame is there, so a Read that times out halfway
  // loses nothing and a later one starts again at the same header.
  if (!Fill(2, deadline)) return std::nullopt;
  Frame frame;
  frame.opcode = static_cast<uint8_t>(m_in[0]) & 0x0F;
  // Drops the mask bit. Server frames are unmasked, so the payload is taken to follow the length
  // directly: 0x81 0x7E 0x01 0x2C is a text frame with len 300 and head 4, complete at 304 bytes.
  uint64_t len = static_cast<uint8_t>(m_in[1]) & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (!Fill(4, deadline)) return std::nullopt;
    len = (uint64_t(uint8_t(m_in[2])) << 8) | uint8_t(m_in[3]);
    head = 4;
  } else if (len == 127) {
    if (!Fill(10, deadline)) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(m_in[2 + i]);
    head = 10;
  }
  if (!Fill(head + len, deadline)) return std::nullopt;
  frame.payload = m_in.substr(head, len);
  m_in.erase(0, head + len);
  return frame;
}

std::optional<std::string> RawWebSocket::ReadTextContaining(const std::string& needle,
                                                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each Read gets only the time that is left, so skipped frames do not extend the total wait.
    auto f = Read(left);
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode == 1 && f->payload.find(needle) != std::string::npos) return f->payload;
  }
}

int RawWebSocket::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    auto f = Read(left);
    // Read returns nothing for both a timeout and an ended stream; m_ended tells them apart.
    if (!f) return m_ended ? -1 : -2;
    if (f->opcode == 8) {
      AnswerClose(*f);
      return f->closeCode();
    }
  }
}

void RawWebSocket::AnswerClose(const Frame& close) {
  // Echoes only the two code bytes, leaving out any reason text; a close frame with an empty
  // payload is answered with an empty one.
  SendFrame(8, close.payload.substr(0, 2));
  if (m_fd >= 0) ::close(m_fd);
  // Keeps the destructor from closing the descriptor number a second time, when it may already
  // belong to another socket.
  m_fd = -1;
  m_ended = true;
}

std::optional<Frame> RawWebSocket::Hello(const std::string& token) {
  std::string hello = R"({"type":"hello","version":1,"name":"raw-test")";
  if (!token.empty()) hello += R"(,"token":")" + token + "\"";
  // The token is pasted in without JSON escaping, so it must not contain quotes or backslashes.
  hello += "}";
  if (!SendText(hello)) return std::nullopt;
  // Whatever frame comes first is returned, a close frame included; the caller checks the opcode.
  return Read();
}

HttpResult HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers) {
  HttpResult r;
  int fd = ConnectTcp(port, 0);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  std::string in;
  if (WriteAll(fd, req)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Connection: close: read to the end.
    ReadUntil(fd, &in, std::string("\0never\0", 7), deadline);
  }
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.status = StatusOf(in.substr(0, end));
  r.headers = in.substr(0, end);
  // Lower-casing lets tests search for header names however the server writes them; values are
  // lowered too, while the body keeps its case.
  std::transform(r.headers.begin(), r.headers.end(), r.headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  r.body = in.substr(end + 4);
  return r;
}

}  // namespace nettest
