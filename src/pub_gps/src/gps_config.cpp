#include "gps_config.hpp"

#include <exception>
#include <fstream>
#include <iostream>

// Json::Reader is deprecated in newer jsoncpp releases; it is kept for its
// permissive defaults (comments accepted, any value as the root).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>

MqttConf g_conf;

MqttConf::MqttConf() : qos(1), timeout_ms(10000) {}

bool load_config(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    std::cerr << "[config] open " << path << " failed\n";
    return false;
  }
  Json::Reader reader;
  Json::Value root;
  if (!reader.parse(in, root)) {
    std::cerr << "[config] parse json failed\n";
    return false;
  }
  // jsoncpp throws on values it cannot convert (a port given as a string,
  // an array where a string belongs, `mqtt` not an object, ...).
  try {
    const Json::Value & mqtt = root["mqtt"];
    MqttConf conf;
    conf.server_uri = mqtt["external_net_address"].asString() + ":" +
                      std::to_string(mqtt["external_net_port"].asInt());
    conf.client_id = "TAVRINE_CLIENT_PUB_GPS";
    conf.user = mqtt["mqtt_user"].asString();
    conf.password = mqtt["mqtt_password"].asString();
    conf.topic = mqtt["pub_gps_topic"].asString();
    g_conf = conf;
  } catch (const std::exception & e) {
    std::cerr << "[config] unusable value in " << path << ": " << e.what() << "\n";
    return false;
  }
  return true;
}

#pragma GCC diagnostic pop
