#include "gps_config.hpp"

#include <cmath>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

// Json::Reader is deprecated in newer jsoncpp releases; it is kept for its
// permissive defaults (comments accepted, any value as the root).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>

MqttConf g_conf;

MqttConf::MqttConf() : qos(1), timeout_ms(10000) {}

namespace {

// A value that the library reads but that does not fit its setting.
struct BadValue : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// The value as it was written in the file, for the failure line.
std::string source_text(const Json::Value & v, const std::string & doc)
{
  const auto start = static_cast<std::size_t>(v.getOffsetStart());
  const auto limit = static_cast<std::size_t>(v.getOffsetLimit());
  return start < limit && limit <= doc.size() ? doc.substr(start, limit - start) : "?";
}

// A missing port reads as 0 and fails only at connection time. A given one is
// a number or boolean as jsoncpp converts it (a fraction is cut toward zero)
// and must be a TCP port.
int read_port(const Json::Value & v, const std::string & doc)
{
  if (v.isNull()) {
    return 0;
  }
  double port = -1.0;
  if (v.isNumeric()) {
    port = std::trunc(v.asDouble());
  } else if (v.isBool()) {
    port = v.asBool() ? 1.0 : 0.0;
  }
  if (!(port >= 1.0 && port <= 65535.0)) {
    throw BadValue("mqtt.external_net_port must be a port number from 1 to 65535, got " +
                   source_text(v, doc));
  }
  return static_cast<int>(port);
}

}  // namespace

bool load_config(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    std::cerr << "[config] open " << path << " failed\n";
    return false;
  }
  // Read errors surface as exceptions of the stream buffer (a directory opens
  // but cannot be read).
  std::string doc;
  try {
    doc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception & e) {
    std::cerr << "[config] read " << path << " failed: " << e.what() << "\n";
    return false;
  }
  Json::Reader reader;
  Json::Value root;
  try {
    if (!reader.parse(doc, root)) {
      std::cerr << "[config] parse json failed\n";
      return false;
    }
  } catch (const std::exception & e) {
    // The reader throws instead of failing on input beyond its limits
    // (nesting depth).
    std::cerr << "[config] parse json failed: " << e.what() << "\n";
    return false;
  }
  // jsoncpp throws on values it cannot convert (an array where a string
  // belongs, `mqtt` not an object, ...).
  try {
    const Json::Value & mqtt = root["mqtt"];
    MqttConf conf;
    conf.server_uri = mqtt["external_net_address"].asString() + ":" +
                      std::to_string(read_port(mqtt["external_net_port"], doc));
    conf.client_id = "TAVRINE_CLIENT_PUB_GPS";
    conf.user = mqtt["mqtt_user"].asString();
    conf.password = mqtt["mqtt_password"].asString();
    conf.topic = mqtt["pub_gps_topic"].asString();
    g_conf = conf;
  } catch (const BadValue & e) {
    std::cerr << "[config] " << e.what() << "\n";
    return false;
  } catch (const std::exception & e) {
    std::cerr << "[config] unusable value in " << path << ": " << e.what() << "\n";
    return false;
  }
  return true;
}

#pragma GCC diagnostic pop
