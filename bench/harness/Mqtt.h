// Mqtt.h: a small MQTT client for the broker comparison (libmosquitto,
// QoS 0, TCP_NODELAY). Built only when libmosquitto is found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

// libmosquitto runs without its own thread here: every call does its network
// work on the caller's thread. One thread at a time may use a client (it may
// be handed to another thread between calls).
class MqttClient {
 public:
  // Called once per message, on the thread inside Loop, or inside Subscribe
  // for a message that comes with its SUBACK.
  using MessageHandler = std::function<void(std::string_view payload)>;

  MqttClient();
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Connects and waits for CONNACK (up to timeoutMs).
  bool Connect(uint16_t port, const std::string& clientId, int timeoutMs, std::string* error);
  // Subscribes (QoS 0) and waits for SUBACK.
  bool Subscribe(const std::string& topic, MessageHandler handler, int timeoutMs, std::string* error);
  // Publishes at QoS 0 from the calling thread (written at once when the
  // socket takes it).
  bool Publish(const std::string& topic, std::string_view payload);
  // Handles network traffic for up to timeoutMs.
  bool Loop(int timeoutMs);
  void Disconnect();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// True when the library initialised (call once before any client).
bool MqttLibraryInit();

}  // namespace bench
