// The reporter's one connection to the MQTT broker (Paho synchronous client).
// Failures are written to stderr, never thrown.
#pragma once

#include <MQTTClient.h>

#include <string>

class MQTTClientWrapper
{
public:
  // Creates the client; does not connect. An empty user name connects
  // without credentials.
  MQTTClientWrapper(const std::string & serverURI, const std::string & clientId,
                    const std::string & username, const std::string & password);
  ~MQTTClientWrapper();

  // The wrapper owns the library handle: copying would destroy it twice.
  MQTTClientWrapper(const MQTTClientWrapper &) = delete;
  MQTTClientWrapper & operator=(const MQTTClientWrapper &) = delete;

  // One attempt, no retry; true when the broker accepted the connection.
  bool connect();
  // Publishes and waits up to 10 s for delivery; never resends.
  void publish(const std::string & topic, const std::string & payload, int qos, bool retained);
  void disconnect();

private:
  std::string serverURI;
  std::string clientId;
  std::string username;
  std::string password;
  MQTTClient client;
};
