// The reporter's configuration (config/config.json in the package's share
// directory) and its MQTT client id.
#pragma once

#include <string>

struct Config
{
  std::string vid;
  std::string ip;
  int port;
  std::string info_topic;   // "{vid}" already replaced
  std::string fault_topic;  // "{vid}" already replaced
  std::string username;     // empty: connect without credentials
  std::string password;
};

extern Config config;

// Fills cfg; false, with one line on stderr, when a required key cannot be
// read or the port is not a whole number from 1 to 65535. Values read before
// a failure stay in cfg.
bool load_config(Config & cfg);

// "client_<epoch ms>_<four random digits 1000-9999>".
std::string generate_mqtt_client_id();

// The topic with its first "{vid}" replaced by vid.
std::string substitute_vid(const std::string & topic, const std::string & vid);

// "host:port", a plain TCP address for the MQTT library.
std::string make_server_uri(const Config & cfg);
