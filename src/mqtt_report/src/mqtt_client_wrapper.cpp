/*
 * Wraps the handle of the synchronous Paho client from creation to destruction and turns its
 * return codes into stderr lines. The constructor only creates the handle, so connect has to
 * succeed before publish can deliver anything. A null handle marks a failed creation, and the
 * methods check for it before calling the library.
 */
#include "mqtt_client_wrapper.hpp"

#include <iostream>

namespace {
// Upper limit, in milliseconds, for both the delivery wait and the disconnect.
constexpr long kTimeoutMs = 10000;
}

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
  // The length is passed explicitly, so the payload needs no terminating zero.
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retained ? 1 : 0;
  MQTTClient_deliveryToken token = 0;
  // Without a connection this returns an error at once, so the call ends here and does not reach
  // the wait.
  int rc = MQTTClient_publishMessage(client, topic.c_str(), &msg, &token);
  if (rc != MQTTCLIENT_SUCCESS) {
    std::cerr << "Failed to publish message, return code " << rc << std::endl;
    return;
  }
  // Blocks the calling thread until delivery completes or the limit passes.
  rc = MQTTClient_waitForCompletion(client, token, kTimeoutMs);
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
