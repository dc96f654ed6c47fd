// Raw.h: the load generator every server of the end-to-end sections is
// driven by: plain non-blocking sockets on 127.0.0.1 with TCP_NODELAY and a
// small codec per protocol (WebSocket client frames, MQTT 3.1.1, RESP), so
// the host, the bare Beast floor, mosquitto and redis-server all see the same
// client, with the same cost per message on the measuring side.
//
// A RawConn is used by one thread at a time: the measuring thread (Poll,
// WaitFor) or, once added to a RawLoop, that loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

enum class Proto { kWs, kMqtt, kResp };

// One decoded message from a server.
struct Msg {
  enum Kind {
    kText,     // a WebSocket text message (fragments joined)
    kPublish,  // an MQTT PUBLISH, or a RESP pub/sub message: topic and payload
    kReply,    // an MQTT PUBACK (id: its packet id), or a RESP reply that is not a push
    kError,    // a RESP error reply
    kOther,    // CONNACK, SUBACK, subscribe confirmations, pongs
  };
  Kind kind = kOther;
  std::string_view topic;
  std::string_view payload;  // for kReply of RESP: the reply's text (OK, an integer's digits, a bulk string)
  int64_t id = 0;
  int64_t at = 0;  // CLOCK_MONOTONIC when the bytes that completed it were read
};

class RawConn {
 public:
  using Handler = std::function<void(RawConn&, const Msg&)>;

  explicit RawConn(Proto proto);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // TCP connect to 127.0.0.1:port; for kWs also the upgrade of `target`.
  bool Connect(uint16_t port, const std::string& target, std::string* error);

  // Queues bytes already encoded and writes what the socket takes now; the
  // rest goes out from Poll or the loop.
  void SendRaw(std::string_view bytes);
  // Encoders: a masked WebSocket text frame; an MQTT PUBLISH (packet id used
  // when qos is 1); a RESP command.
  void SendText(std::string_view text);
  void Publish(std::string_view topic, std::string_view payload, int qos = 0, uint16_t packetId = 0);
  void Command(std::initializer_list<std::string_view> args);
  // MQTT: CONNECT (clean session, no keep-alive), SUBSCRIBE (QoS 0); both
  // wait for their answer.
  bool MqttConnect(const std::string& clientId, std::string* error);
  bool MqttSubscribe(const std::string& topic, std::string* error);

  // Reads what is there and calls the handler for each complete message.
  // False once the connection is closed (by the peer or by an error).
  bool ReadAvailable(const Handler& handler);
  // Writes queued output; false on error.
  bool Flush();
  bool HasOutput() const { return m_outPos < m_out.size(); }
  bool Closed() const { return m_closed; }
  int fd() const { return m_fd; }

  // Reads until pred holds for a message or timeoutMs pass; the messages
  // before it, and those read with it, are dropped.
  bool WaitFor(const std::function<bool(const Msg&)>& pred, int timeoutMs, std::string* error);

  // The handler a RawLoop calls.
  Handler onMessage;

 private:
  friend class RawLoop;
  bool Decode(const Handler& handler, int64_t at);
  bool DecodeWs(const Handler& handler, int64_t at, size_t* used);
  bool DecodeMqtt(const Handler& handler, int64_t at, size_t* used);
  bool DecodeResp(const Handler& handler, int64_t at, size_t* used);
  void WantOutput(bool want);
  // Input: the bytes read and not yet decoded are [m_inPos, m_len) of m_buf;
  // Room makes space for `bytes` more after m_len (without clearing it).
  std::string_view Input() const { return {m_buf.get() + m_inPos, m_len - m_inPos}; }
  char* Room(size_t bytes);

  const Proto m_proto;
  int m_fd = -1;
  bool m_closed = false;
  std::unique_ptr<char[]> m_buf;
  size_t m_cap = 0, m_len = 0, m_inPos = 0;
  std::string m_out;
  size_t m_outPos = 0;
  std::string m_fragments;  // WebSocket: the text of a message not finished yet
  uint32_t m_mask = 0x5a17c3e9;
  std::string m_frame;  // scratch for encoding
  int m_epoll = -1;     // the loop's, once added
  bool m_epollOut = false;
};

// Waits up to timeoutMs for any of conns to be readable (or writable with
// output queued), reads and flushes them. False when one of them closed.
bool Poll(const std::vector<RawConn*>& conns, int timeoutMs);

// Threads, each with an epoll of its share of the connections, calling their
// onMessage. Connections are added before Start and stay until Stop.
class RawLoop {
 public:
  explicit RawLoop(int threads);
  ~RawLoop();  // Stop()
  void Add(RawConn* conn);
  void Start();
  void Stop();
  // Connections the server closed while the loop ran.
  int Lost() const { return m_lost.load(); }

 private:
  struct Worker {
    int epoll = -1;
    std::vector<RawConn*> conns;
    std::thread thread;
  };
  void Run(Worker* w);
  std::vector<std::unique_ptr<Worker>> m_workers;
  size_t m_next = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_lost{0};
  bool m_started = false;
};

}  // namespace bench
