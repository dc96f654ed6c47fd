// Raw.cpp: the raw-socket clients and their loop (see Raw.h).
#include "Raw.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "Clock.h"

namespace bench {

namespace {

// Speaks the client side of WebSocket, MQTT and RESP over loopback sockets, driven either by a
// caller's poll loop or by epoll threads. Outgoing bytes pass through SendRaw, which writes what
// the socket takes and queues the rest for Flush. Incoming bytes collect in one growable buffer:
// ReadAvailable fills it, and Decode cuts whole messages off its front and hands them to a
// handler. The views in a Msg point into storage the connection reuses, so a handler must copy
// what it wants to keep. Once m_closed is set, sends do nothing and reads report failure. A
// RawLoop borrows its connections, so they must outlive its Stop.
constexpr size_t kReadChunk = 64 * 1024;

// Writes seven bits per byte, lowest group first, with the top bit saying that another byte
// follows. For 200 the first byte is 72 | 0x80 = 0xC8 and the second is 1. The do-while makes a
// length of 0 still produce one byte.
void PutLength(std::string& out, size_t n) {
  // MQTT's variable byte integer.
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

// The length prefix is two bytes, high byte first, so `s` must not be longer than 65535 bytes.
void PutMqttString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

// The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would otherwise be
// sign-extended and spoil the shift and the OR.
uint16_t Be16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// RESP: one line ending in \r\n from `pos`; npos when incomplete.
size_t LineEnd(std::string_view in, size_t pos) {
  const size_t e = in.find("\r\n", pos);
  return e;
}

// Parsing stops at the first character that is not part of a number, and text without leading
// digits gives 0. A minus sign is accepted, which DecodeResp relies on to recognise a bulk length
// of -1.
int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

RawConn::RawConn(Proto proto) : m_proto(proto) {
  // Mixing in the object's address gives connections different starting points for the mask
  // sequence that SendText steps through.
  m_mask ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) >> 4);
}

RawConn::~RawConn() {
  if (m_fd >= 0) ::close(m_fd);
}

// Returns the place to receive into; the caller adds the count it really got to m_len. This may
// move or replace the buffer, so views obtained from Input() before the call are invalid after it.
char* RawConn::Room(size_t bytes) {
  // Everything has been decoded, so rewinding to the start costs no copy. Otherwise the undecoded
  // tail is moved down only when the free space at the end is too small.
  if (m_inPos == m_len) {
    m_inPos = m_len = 0;
  } else if (m_inPos > 0 && m_cap - m_len < bytes) {
    std::memmove(m_buf.get(), m_buf.get() + m_inPos, m_len - m_inPos);
    m_len -= m_inPos;
    m_inPos = 0;
  }
  if (m_cap - m_len < bytes) {
    // Doubling keeps repeated growth cheap, and the second term covers a request larger than that.
    // With m_cap 65536, 536 bytes held and 65536 wanted, the choice is between 131072 and 66072,
    // so 131072 wins. On the first call m_cap is 0 and the request itself decides. m_inPos is
    // already 0 here, so copying m_len bytes keeps exactly the pending input.
    const size_t cap = std::max(2 * m_cap, m_len + bytes);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (m_len) std::memcpy(bigger.get(), m_buf.get(), m_len);
    m_buf = std::move(bigger);
    m_cap = cap;
  }
  return m_buf.get() + m_len;
}

bool RawConn::Connect(uint16_t port, const std::string& target, std::string* error) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // The connect above runs on a blocking socket, so its result is final when it returns.
  // O_NONBLOCK is set only afterwards, because reads and writes from here on depend on EAGAIN to
  // know when to stop.
  const int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  if (m_proto != Proto::kWs) return true;

  SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\nUser-Agent: drivora-bench\r\n\r\n");
  const int64_t deadline = NowNs() + 5'000'000'000;
  for (;;) {
    const std::string_view head = Input();
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      // Twelve characters cover the protocol version and the status code, so the reason phrase
      // after 101 does not matter.
      if (head.substr(0, 12) != "HTTP/1.1 101") {
        *error = "upgrade refused: " + std::string(head.substr(0, head.find("\r\n")));
        return false;
      }
      // Only the response head is consumed. Frames that arrived in the same read stay in the
      // buffer, and WaitFor decodes them before it polls.
      m_inPos = end + 4;
      return true;
    }
    const int64_t left = deadline - NowNs();
    // POLLOUT is requested only while output is queued; a socket with room in its send buffer is
    // nearly always writable, and asking for it constantly would turn the wait into a busy loop.
    pollfd p{m_fd, static_cast<short>(POLLIN | (HasOutput() ? POLLOUT : 0)), 0};
    // Adding 1 rounds the wait up: with 400000 ns left the division gives 0, and poll would return
    // at once instead of sleeping for 1 ms.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / 1000000) + 1) < 0) {
      *error = "no answer to the upgrade";
      return false;
    }
    if ((p.revents & POLLOUT) && !Flush()) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(m_fd, Room(4096), 4096, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) m_len += static_cast<size_t>(n);
    }
  }
  const std::string_view head = Input();
  *error = "the connection closed during the upgrade" +
           (head.empty() ? std::string() : ": " + std::string(head.substr(0, head.find("\r\n"))));
  return false;
}

// Bytes leave in call order. When older output is still queued, new bytes are only appended, since
// sending them directly would put them in the middle of an unfinished frame. A hard error sets
// m_closed instead of being returned, so callers learn of it from Closed() or the next read.
void RawConn::SendRaw(std::string_view bytes) {
  if (m_closed) return;
  if (!HasOutput()) {
    m_out.clear();
    m_outPos = 0;
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      m_closed = true;
      return;
    }
    // After a partial send only the unsent tail is queued: if 3000 of 5000 bytes went out, 2000
    // remain. EAGAIN and EINTR count as nothing sent, so the whole input is queued.
    bytes.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
  }
  m_out.append(bytes);
  WantOutput(true);
}

bool RawConn::Flush() {
  while (HasOutput()) {
    const ssize_t n = ::send(m_fd, m_out.data() + m_outPos, m_out.size() - m_outPos, MSG_NOSIGNAL);
    if (n < 0) {
      // A full socket buffer is not a failure. The queue and m_outPos stay as they are, and the
      // next writable event continues from there.
      if (errno == EAGAIN || errno == EINTR) return true;
      m_closed = true;
      return false;
    }
    m_outPos += static_cast<size_t>(n);
  }
  m_out.clear();
  m_outPos = 0;
  WantOutput(false);
  return true;
}

// Tells the loop's epoll whether writability matters. It does nothing for a connection outside a
// loop, whose callers check HasOutput() before each poll instead, and it skips the system call
// when the registration already matches.
void RawConn::WantOutput(bool want) {
  if (m_epoll < 0 || want == m_epollOut) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.ptr = this;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_fd, &ev);
  m_epollOut = want;
}

void RawConn::SendText(std::string_view text) {
  std::string& f = m_frame;
  f.clear();
  f.push_back(static_cast<char>(0x81));  // FIN, text
  // The length field has three forms: up to 125 it fits in the second byte, 126 announces two more
  // bytes, and 127 announces eight. A text of 300 bytes is written as 126, then 0x01, 0x2C. The
  // 0x80 bit marks the frame as masked.
  if (text.size() < 126) {
    f.push_back(static_cast<char>(0x80 | text.size()));
  } else if (text.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((static_cast<uint64_t>(text.size()) >> (8 * i)) & 0xff));
  }
  // A new mask for every frame, as clients must.
  m_mask = m_mask * 1664525u + 1013904223u;
  char key[4];
  std::memcpy(key, &m_mask, 4);
  f.append(key, 4);
  const size_t start = f.size();
  f.append(text);
  // The key repeats every four bytes, counted from the start of the payload and not of the frame.
  // Byte 5 is therefore combined with key[1].
  for (size_t i = 0; i < text.size(); ++i) f[start + i] = static_cast<char>(f[start + i] ^ key[i & 3]);
  SendRaw(f);
}

void RawConn::Publish(std::string_view topic, std::string_view payload, int qos, uint16_t packetId) {
  std::string& f = m_frame;
  f.clear();
  // Packet type 3 sits in the high four bits and the QoS in bits 1 and 2, so QoS 1 gives 0x32.
  f.push_back(static_cast<char>(0x30 | (qos << 1)));
  // The 2 is the topic's own length prefix. The packet id is counted, and written below, only when
  // the QoS is above 0; both places must agree or the receiver loses the packet boundary.
  PutLength(f, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
  PutMqttString(f, topic);
  if (qos > 0) {
    f.push_back(static_cast<char>(packetId >> 8));
    f.push_back(static_cast<char>(packetId & 0xff));
  }
  f.append(payload);
  SendRaw(f);
}

// Sends the arguments as a RESP array of bulk strings. Each one carries its byte length, so
// arguments may hold spaces, line breaks or binary data without escaping.
void RawConn::Command(std::initializer_list<std::string_view> args) {
  std::string& f = m_frame;
  f.clear();
  f += '*';
  f += std::to_string(args.size());
  f += "\r\n";
  for (std::string_view a : args) {
    f += '$';
    f += std::to_string(a.size());
    f += "\r\n";
    f.append(a);
    f += "\r\n";
  }
  SendRaw(f);
}

bool RawConn::MqttConnect(const std::string& clientId, std::string* error) {
  std::string body;
  PutMqttString(body, "MQTT");
  body.push_back(4);     // 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // keep-alive 0: none
  body.push_back(0);
  PutMqttString(body, clientId);
  std::string f(1, static_cast<char>(0x10));
  PutLength(f, body.size());
  f += body;
  SendRaw(f);
  bool accepted = false;
  if (!WaitFor(
          [&](const Msg& m) {
            // DecodeMqtt puts the packet type in id, and 2 is CONNACK. The comma expression
            // records whether the payload is empty and then yields true, so a refusal ends the
            // wait at once and is reported as such, not as a timeout.
            return m.kind == Msg::kOther && m.id == 2 && (accepted = m.payload.empty(), true);
          },
          5000, error))
    return false;
  if (!accepted) *error = "the broker refused the connection";
  return accepted;
}

bool RawConn::MqttSubscribe(const std::string& topic, std::string* error) {
  std::string body;
  body.push_back(0);
  body.push_back(1);  // packet id 1
  PutMqttString(body, topic);
  body.push_back(0);  // QoS 0
  std::string f(1, static_cast<char>(0x82));
  PutLength(f, body.size());
  f += body;
  SendRaw(f);
  return WaitFor([](const Msg& m) { return m.kind == Msg::kOther && m.id == 9; }, 5000, error);
}

// Drains the socket chunk by chunk. The time is taken right after each recv and before decoding,
// so messages completed by the same chunk share one timestamp and handler time does not count in
// it.
bool RawConn::ReadAvailable(const Handler& handler) {
  if (m_closed) return false;
  for (;;) {
    const ssize_t n = ::recv(m_fd, Room(kReadChunk), kReadChunk, 0);
    if (n > 0) m_len += static_cast<size_t>(n);
    if (n == 0) {
      m_closed = true;
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      m_closed = true;
      return false;
    }
    if (!Decode(handler, NowNs())) {
      m_closed = true;
      return false;
    }
    // A short read suggests that the socket is empty, so the extra recv that would only return
    // EAGAIN is saved. Nothing is lost if more arrives meanwhile: poll and the level-triggered
    // epoll report it again.
    if (static_cast<size_t>(n) < kReadChunk) return true;
  }
}

// The per-protocol decoders follow one contract: false means the stream must end, true with `used`
// still 0 means the message is incomplete, and any other `used` is the size of the message just
// handled. Input is consumed only after the handler returns, which keeps the message's views in
// place during the call.
bool RawConn::Decode(const Handler& handler, int64_t at) {
  for (;;) {
    size_t used = 0;
    bool ok = false;
    switch (m_proto) {
      case Proto::kWs:
        ok = DecodeWs(handler, at, &used);
        break;
      case Proto::kMqtt:
        ok = DecodeMqtt(handler, at, &used);
        break;
      case Proto::kResp:
        ok = DecodeResp(handler, at, &used);
        break;
    }
    if (!ok) return false;
    if (used == 0) return true;  // incomplete: wait for more
    m_inPos += used;
  }
}

bool RawConn::DecodeWs(const Handler& handler, int64_t at, size_t* used) {
  const std::string_view in = Input();
  if (in.size() < 2) return true;
  const uint8_t b0 = static_cast<uint8_t>(in[0]), b1 = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  uint64_t len = b1 & 0x7f;
  if (len == 126) {
    if (in.size() < 4) return true;
    len = Be16(in.data() + 2);
    header = 4;
  } else if (len == 127) {
    if (in.size() < 10) return true;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    header = 10;
  }
  if (b1 & 0x80) return false;  // a server never masks
  if (in.size() < header + len) return true;
  *used = header + len;
  const std::string_view payload = in.substr(header, len);
  const bool fin = b0 & 0x80;
  const int opcode = b0 & 0x0f;
  Msg m;
  m.at = at;
  switch (opcode) {
    case 0x1:
    case 0x0:
      // Unfinished pieces are copied, because the buffer they sit in is reused before the last
      // piece arrives. The frame with FIN set completes the text, and m_fragments is cleared only
      // after the handler has seen it.
      if (!fin) {
        m_fragments.append(payload);
        return true;
      }
      m.kind = Msg::kText;
      if (!m_fragments.empty()) {
        m_fragments.append(payload);
        m.payload = m_fragments;
        if (handler) handler(*this, m);
        m_fragments.clear();
        return true;
      }
      m.payload = payload;
      break;
    case 0x8:
      return false;  // close
    case 0x9: {
      // Ping: answered with a pong of the same payload.
      const std::string body(payload);
      m_frame.assign(1, static_cast<char>(0x8a));
      // The server's payload is echoed in a client frame, so the mask bit must be set here as
      // well.
      m_frame.push_back(static_cast<char>(0x80 | body.size()));
      m_frame.append(4, '\0');  // mask 0: the payload goes as it is
      m_frame += body;
      SendRaw(m_frame);
      return true;
    }
    default:
      m.kind = Msg::kOther;
      break;
  }
  if (handler) handler(*this, m);
  return true;
}

bool RawConn::DecodeMqtt(const Handler& handler, int64_t at, size_t* used) {
  const std::string_view in = Input();
  if (in.size() < 2) return true;
  size_t len = 0, pos = 1;
  // Mirrors PutLength: each byte adds seven bits, so 0xC8 0x01 gives 72 + (1 << 7) = 200. Running
  // out of input in the middle of the length is treated as incomplete, not as an error.
  for (int shift = 0;; shift += 7) {
    if (pos >= in.size()) return true;
    const uint8_t b = static_cast<uint8_t>(in[pos++]);
    len |= static_cast<size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
    if (shift > 21) return false;
  }
  if (in.size() < pos + len) return true;
  *used = pos + len;
  const uint8_t b0 = static_cast<uint8_t>(in[0]);
  const std::string_view body = in.substr(pos, len);
  Msg m;
  m.at = at;
  const int type = b0 >> 4;
  if (type == 3) {
    const int qos = (b0 >> 1) & 3;
    if (body.size() < 2) return false;
    const size_t topicLen = Be16(body.data());
    // Offset of the payload within the body. For the topic bench/plain at QoS 1 this is 2 + 11 + 2
    // = 15, and at QoS 0 it is 13. The check that follows keeps both substr calls within the body.
    size_t p = 2 + topicLen + (qos > 0 ? 2 : 0);
    if (p > body.size()) return false;
    m.kind = Msg::kPublish;
    m.topic = body.substr(2, topicLen);
    m.payload = body.substr(p);
  } else if (type == 4) {
    m.kind = Msg::kReply;
    m.id = body.size() >= 2 ? Be16(body.data()) : 0;
  } else {
    m.kind = Msg::kOther;
    // The packet type doubles as the id, which is how MqttConnect and MqttSubscribe recognise
    // their answers.
    m.id = type;
    // CONNACK: the payload is empty when the return code is 0 (accepted).
    if (type == 2 && body.size() >= 2 && body[1] != 0) m.payload = body.substr(1, 1);
  }
  if (handler) handler(*this, m);
  return true;
}

bool RawConn::DecodeResp(const Handler& handler, int64_t at, size_t* used) {
  const std::string_view in = Input();
  if (in.empty()) return true;
  // One value: a simple type, a bulk string, or a flat array of those.
  auto scalar = [&](size_t pos, std::string_view* text, char* type, size_t* next) -> int {
    // Results are 1 for a value read, 0 for more input needed and -1 for a nested array. For $5,
    // CRLF, hello, CRLF the line ends at offset 2, the text starts at 4 and the next value at 11.
    // A negative length yields an empty text and has no body to skip.
    if (pos >= in.size()) return 0;
    const size_t e = LineEnd(in, pos);
    if (e == std::string_view::npos) return 0;
    *type = in[pos];
    if (*type == '$') {
      const int64_t n = ToInt(in.substr(pos + 1, e - pos - 1));
      if (n < 0) {
        *text = {};
        *next = e + 2;
        return 1;
      }
      if (in.size() < e + 2 + static_cast<size_t>(n) + 2) return 0;
      *text = in.substr(e + 2, static_cast<size_t>(n));
      *next = e + 2 + static_cast<size_t>(n) + 2;
      return 1;
    }
    if (*type == '*') return -1;  // nested arrays are not used here
    *text = in.substr(pos + 1, e - pos - 1);
    *next = e + 2;
    return 1;
  };
  Msg m;
  m.at = at;
  if (in[0] == '*') {
    const size_t e = LineEnd(in, 0);
    if (e == std::string_view::npos) return true;
    const int64_t count = ToInt(in.substr(1, e - 1));
    // Four slots are enough for the longest push recognised below, pmessage with its pattern,
    // channel and payload. Further elements are still parsed, since `pos` has to reach the end of
    // the array, but their text is dropped.
    std::string_view items[4];
    size_t pos = e + 2;
    for (int64_t i = 0; i < count; ++i) {
      std::string_view text;
      char type = 0;
      size_t next = 0;
      const int r = scalar(pos, &text, &type, &next);
      if (r < 0) return false;
      // `used` is still 0, so an array that arrives in pieces is parsed again from its first byte
      // once more input is there.
      if (r == 0) return true;
      if (i < 4) items[i] = text;
      pos = next;
    }
    *used = pos;
    if (count >= 3 && items[0] == "message") {
      m.kind = Msg::kPublish;
      m.topic = items[1];
      m.payload = items[2];
    } else if (count >= 4 && items[0] == "pmessage") {
      m.kind = Msg::kPublish;
      m.topic = items[2];
      m.payload = items[3];
    } else if (count >= 1 && (items[0] == "subscribe" || items[0] == "psubscribe")) {
      m.kind = Msg::kOther;
      m.topic = count >= 2 ? items[1] : std::string_view();
    } else {
      m.kind = Msg::kReply;
    }
  } else {
    std::string_view text;
    char type = 0;
    size_t next = 0;
    const int r = scalar(0, &text, &type, &next);
    if (r < 0) return false;
    if (r == 0) return true;
    *used = next;
    m.kind = type == '-' ? Msg::kError : Msg::kReply;
    m.payload = text;
  }
  if (handler) handler(*this, m);
  return true;
}

bool RawConn::WaitFor(const std::function<bool(const Msg&)>& pred, int timeoutMs, std::string* error) {
  bool done = false;
  const Handler h = [&](RawConn&, const Msg& m) {
    // Decode keeps delivering whatever else is in the buffer after the match. The guard keeps
    // `pred` from running on those messages and from overwriting the result.
    if (!done) done = pred(m);
  };
  // Messages already read but not decoded (after the upgrade, say).
  if (m_inPos < m_len && !Decode(h, NowNs())) {
    m_closed = true;
  }
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  while (!done) {
    if (m_closed) {
      *error = "the connection closed";
      return false;
    }
    const int64_t left = deadline - NowNs();
    if (left <= 0) {
      *error = "no answer within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    pollfd p{m_fd, static_cast<short>(POLLIN | (HasOutput() ? POLLOUT : 0)), 0};
    // Each sleep lasts at most 100 ms, after which the deadline is checked again. When a signal
    // interrupts poll, revents is still the 0 set above and the loop simply goes round.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 100))) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (p.revents & POLLOUT) Flush();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable(h);
  }
  return true;
}

bool Poll(const std::vector<RawConn*>& conns, int timeoutMs) {
  pollfd fds[16];
  // Only the first 16 connections are served; larger sets belong in a RawLoop.
  const size_t n = std::min<size_t>(conns.size(), 16);
  for (size_t i = 0; i < n; ++i)
    fds[i] = pollfd{conns[i]->fd(), static_cast<short>(POLLIN | (conns[i]->HasOutput() ? POLLOUT : 0)), 0};
  if (::poll(fds, n, timeoutMs) < 0 && errno != EINTR) return false;
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    // The call stands before `&& ok` on purpose: the other way round, one failed connection would
    // stop the remaining ones from being flushed and read.
    if (fds[i].revents & POLLOUT) ok = conns[i]->Flush() && ok;
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
      ok = conns[i]->ReadAvailable(conns[i]->onMessage) && ok;
  }
  return ok;
}

RawLoop::RawLoop(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_workers.push_back(std::move(w));
  }
}

RawLoop::~RawLoop() {
  Stop();
  for (auto& w : m_workers) ::close(w->epoll);
}

void RawLoop::Add(RawConn* conn) {
  // Connections are dealt out in turn: with three workers the fourth one goes to the first worker
  // again.
  Worker& w = *m_workers[m_next++ % m_workers.size()];
  conn->m_epoll = w.epoll;
  // Output may have been queued before the connection joined the loop. Recording that state here
  // keeps WantOutput in step with the events registered below.
  conn->m_epollOut = conn->HasOutput();
  epoll_event ev{};
  ev.events = EPOLLIN | (conn->m_epollOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.ptr = conn;
  ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, conn->fd(), &ev);
  w.conns.push_back(conn);
}

void RawLoop::Start() {
  m_started = true;
  for (auto& w : m_workers) w->thread = std::thread([this, p = w.get()] { Run(p); });
}

void RawLoop::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop. The threads are
  // joined before any connection is touched, because until then they may still be using it.
  if (!m_started) return;
  m_started = false;
  m_stop.store(true);
  for (auto& w : m_workers)
    if (w->thread.joinable()) w->thread.join();
  for (auto& w : m_workers)
    for (RawConn* c : w->conns) {
      ::epoll_ctl(w->epoll, EPOLL_CTL_DEL, c->fd(), nullptr);
      c->m_epoll = -1;
      c->m_epollOut = false;
    }
}

void RawLoop::Run(Worker* w) {
  epoll_event events[64];
  while (!m_stop.load(std::memory_order_relaxed)) {
    // The 20 ms timeout bounds how long a quiet worker takes to notice m_stop. On an error n is -1
    // and the inner loop does not run.
    const int n = ::epoll_wait(w->epoll, events, 64, 20);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<RawConn*>(events[i].data.ptr);
      bool ok = true;
      if (events[i].events & EPOLLOUT) ok = c->Flush();
      if (ok && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ok = c->ReadAvailable(c->onMessage);
      if (!ok || c->Closed()) {
        ::epoll_ctl(w->epoll, EPOLL_CTL_DEL, c->fd(), nullptr);
        // With m_epoll at -1, later sends from this connection no longer try to change a
        // registration that is gone. Closures seen after a stop was requested are not counted as
        // lost.
        c->m_epoll = -1;
        if (!m_stop.load()) m_lost.fetch_add(1);
      }
    }
  }
}

}  // namespace bench
