// Mqtt.cpp: MqttClient over libmosquitto, without its background thread: the
// owner's thread calls Loop, and Publish writes directly.
#include "Mqtt.h"

#include <mosquitto.h>

#include "Clock.h"

namespace bench {

// The library hands the callbacks the pointer given to mosquitto_new, which is this object. They
// run inside mosquitto_loop on the caller's thread, so plain fields are enough for the waiting
// loops to watch.
struct MqttClient::Impl {
  mosquitto* mosq = nullptr;
  bool connected = false;
  // -1 until the broker answers, then its return code: 0 for accepted, above 0 for refused.
  int connectRc = -1;
  bool subscribed = false;
  MessageHandler handler;

  static void OnConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Impl*>(obj);
    self->connectRc = rc;
    self->connected = rc == 0;
  }
  static void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
    static_cast<Impl*>(obj)->subscribed = true;
  }
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* self = static_cast<Impl*>(obj);
    // The view points into the library's message and is valid only during the call; a handler that
    // keeps the payload must copy it.
    if (self->handler) self->handler(std::string_view(static_cast<const char*>(m->payload), m->payloadlen));
  }
};

bool MqttLibraryInit() { return mosquitto_lib_init() == MOSQ_ERR_SUCCESS; }

MqttClient::MqttClient() : m_impl(std::make_unique<Impl>()) {}

MqttClient::~MqttClient() {
  // Null when Connect was never called.
  if (m_impl->mosq) {
    mosquitto_disconnect(m_impl->mosq);
    mosquitto_destroy(m_impl->mosq);
  }
}

bool MqttClient::Connect(uint16_t port, const std::string& clientId, int timeoutMs, std::string* error) {
  Impl& d = *m_impl;
  // True asks for a clean session, so the broker keeps no subscriptions from an earlier run under
  // the same client id.
  d.mosq = mosquitto_new(clientId.c_str(), true, &d);
  if (d.mosq == nullptr) {
    *error = "mosquitto_new failed";
    return false;
  }
  mosquitto_int_option(d.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Keeps small messages from being held back to be merged with later ones, which would distort
  // the timings.
  mosquitto_int_option(d.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(d.mosq, &Impl::OnConnect);
  mosquitto_subscribe_callback_set(d.mosq, &Impl::OnSubscribe);
  mosquitto_message_callback_set(d.mosq, &Impl::OnMessage);
  // Success here means only that the connection was opened; the broker's answer arrives through
  // the loop below.
  const int rc = mosquitto_connect(d.mosq, "127.0.0.1", port, 60);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("mosquitto_connect: ") + mosquitto_strerror(rc);
    return false;
  }
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  // Ends on acceptance, refusal or timeout. Each round waits at most 50 ms, so the deadline may be
  // overrun by about that much.
  while (!d.connected && d.connectRc <= 0 && NowNs() < deadline) {
    if (mosquitto_loop(d.mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
  if (!d.connected) *error = "no CONNACK from the broker";
  return d.connected;
}

bool MqttClient::Subscribe(const std::string& topic, MessageHandler handler, int timeoutMs,
                           std::string* error) {
  Impl& d = *m_impl;
  // Set before the request goes out, since a message can arrive in the same round as the SUBACK.
  d.handler = std::move(handler);
  if (mosquitto_subscribe(d.mosq, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
    *error = "mosquitto_subscribe failed";
    return false;
  }
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  while (!d.subscribed && NowNs() < deadline) {
    if (mosquitto_loop(d.mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
  if (!d.subscribed) *error = "no SUBACK from the broker";
  return d.subscribed;
}

bool MqttClient::Publish(const std::string& topic, std::string_view payload) {
  // True means the library took the message. At QoS 0 the broker confirms nothing, so delivery has
  // to be observed at the receiver.
  return mosquitto_publish(m_impl->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Loop(int timeoutMs) {
  return mosquitto_loop(m_impl->mosq, timeoutMs, 64) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Disconnect() {
  // Leaves the handle allocated; the destructor frees it.
  if (m_impl->mosq) mosquitto_disconnect(m_impl->mosq);
}

}  // namespace bench
