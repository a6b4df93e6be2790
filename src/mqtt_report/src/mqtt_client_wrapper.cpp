#include "mqtt_client_wrapper.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

namespace {

constexpr long kTimeoutMs = 10000;

// True while `token` is still in flight. False once it has left the list, and
// when the list cannot be read: waitForCompletion then waits its own way.
bool inFlight(MQTTClient client, MQTTClient_deliveryToken token)
{
  MQTTClient_deliveryToken * tokens = nullptr;
  if (MQTTClient_getPendingDeliveryTokens(client, &tokens) != MQTTCLIENT_SUCCESS) {
    return false;
  }
  bool found = false;
  for (int i = 0; tokens != nullptr && tokens[i] != -1; ++i) {
    found = found || tokens[i] == token;
  }
  MQTTClient_free(tokens);
  return found;
}

// Waits up to timeoutMs for the delivery of `token`, with the result of
// MQTTClient_waitForCompletion. That call alone lasts at least one full
// 100 ms MQTTClient_yield even when the acknowledgement came at once, so the
// socket is driven here with MQTTClient_receive until the token is no longer
// in flight; waitForCompletion then answers at once: delivered, or connection
// lost (which also empties the list).
int waitForDelivery(MQTTClient client, MQTTClient_deliveryToken token, unsigned long timeoutMs)
{
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  while (inFlight(client, token)) {
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    char * topic = nullptr;
    int topicLen = 0;
    MQTTClient_message * message = nullptr;
    // A responsive broker answers within a fraction of a millisecond: look
    // without blocking, 20 us apart, at first; after 2 ms block 1 ms a step.
    const bool early = Clock::now() < start + std::chrono::milliseconds(2);
    // Nothing is subscribed, so nothing should arrive; whatever does is freed.
    const int rc = MQTTClient_receive(client, &topic, &topicLen, &message, early ? 0 : 1);
    if (message != nullptr) {
      MQTTClient_freeMessage(&message);
    }
    if (topic != nullptr) {
      MQTTClient_free(topic);
    }
    if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED) {
      break;  // the connection is gone: waitForCompletion reports it
    }
    if (early) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  // Past the limit, a zero time-out gives the library's time-out code at once;
  // otherwise at least 1 ms, so that it looks at the connection and the token.
  long left = 0;
  if (!timedOut) {
    const auto rest =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    left = std::max<long>(1, static_cast<long>(rest.count()));
  }
  return MQTTClient_waitForCompletion(client, token, static_cast<unsigned long>(left));
}

}  // namespace

MQTTClientWrapper::MQTTClientWrapper(const std::string & serverURI, const std::string & clientId,
                                     const std::string & username, const std::string & password)
  : serverURI(serverURI),
    clientId(clientId),
    username(username),
    password(password),
    client(nullptr)
{
  // Without persistence, messages still in flight live only in memory and are lost when the
  // process ends.
  const int rc = MQTTClient_create(&client, this->serverURI.c_str(), this->clientId.c_str(),
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to create MQTT client, return code " << rc << std::endl;
    client = nullptr;
  }
}

MQTTClientWrapper::~MQTTClientWrapper()
{
  if (client != nullptr) {
    // Must come before the destroy call, which frees the handle that disconnect uses.
    disconnect();
    MQTTClient_destroy(&client);
    client = nullptr;
  }
}

bool MQTTClientWrapper::connect()
{
  if (client == nullptr) {
    std::cerr << "MQTT client not initialized" << std::endl;
    return false;
  }
  MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
  opts.keepAliveInterval = 20;
  // The broker starts without state from an earlier connection under this client id.
  opts.cleansession = 1;
  if (!username.empty()) {
    opts.username = username.c_str();
    opts.password = password.c_str();  // passed even when empty
  }
  const int rc = MQTTClient_connect(client, &opts);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to connect, return code " << rc << std::endl;
    return false;
  }
  std::cout << "MQTT connected successfully" << std::endl;
  return true;
}

void MQTTClientWrapper::publish(const std::string & topic, const std::string & payload, int qos,
                                bool retained)
{
  if (client == nullptr) {
    std::cerr << "MQTT client not initialized" << std::endl;
    return;
  }
  MQTTClient_message msg = MQTTClient_message_initializer;
  // The library only reads the payload, and only during this call.
  msg.payload = const_cast<char *>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retained ? 1 : 0;
  MQTTClient_deliveryToken token = 0;
  int rc = MQTTClient_publishMessage(client, topic.c_str(), &msg, &token);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to publish message, return code " << rc << std::endl;
    return;
  }
  rc = waitForDelivery(client, token, kTimeoutMs);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to wait for completion, return code " << rc << std::endl;
  }
}

void MQTTClientWrapper::disconnect()
{
  if (client == nullptr) {
    return;
  }
  const int rc = MQTTClient_disconnect(client, static_cast<int>(kTimeoutMs));
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to disconnect, return code " << rc << std::endl;
    return;
  }
  std::cout << "MQTT disconnected." << std::endl;
}
