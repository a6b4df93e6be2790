// Broker settings of the position reporter, read once at start.
#pragma once

#include <cstdint>
#include <string>

struct MqttConf
{
  MqttConf();

  std::string server_uri;  // "host:port"
  std::string client_id;
  std::string user;
  std::string password;
  std::string topic;
  int32_t qos;
  int64_t timeout_ms;  // limit of each wait for a delivery to complete
};

extern MqttConf g_conf;

// Fills g_conf from the JSON file at `path`. On failure writes one "[config]"
// line to stderr, leaves g_conf as it was and returns false.
bool load_config(const std::string & path);
