#include "get_config.hpp"

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

Config config{"", "", 0, "", "", "", ""};

namespace {

// The library's own conversion to int is undefined or wraps for a number out
// of range, cuts a fraction and takes a boolean as 0 or 1: the port is
// checked as a double before any conversion.
int port_setting(const nlohmann::json & value)
{
  const double d = value.is_number() ? value.get<double>() : std::nan("");
  if (!(d >= 1 && d <= 65535 && std::trunc(d) == d)) {
    throw std::out_of_range("mqtt.port must be a whole number from 1 to 65535, got " +
                            value.dump());
  }
  return static_cast<int>(d);
}

}  // namespace

std::string substitute_vid(const std::string & topic, const std::string & vid)
{
  // With vid "V01", "car/{vid}/info" becomes "car/V01/info". A topic without the placeholder comes
  // back unchanged.
  static const std::string kPlaceholder = "{vid}";
  std::string result = topic;
  const auto pos = result.find(kPlaceholder);
  if (pos != std::string::npos) {
    result.replace(pos, kPlaceholder.size(), vid);
  }
  return result;
}

std::string make_server_uri(const Config & cfg) { return cfg.ip + ":" + std::to_string(cfg.port); }

bool load_config(Config & cfg)
{
  try {
    const std::string path =
      ament_index_cpp::get_package_share_directory("mqtt_report") + "/config/config.json";
    std::ifstream file(path);
    if (!file.is_open()) {
      std::cerr << "Failed to open config file: " << path << std::endl;
      return false;
    }
    nlohmann::json j;
    file >> j;
    cfg.vid = j.at("vid").get<std::string>();
    const auto & mqtt = j.at("mqtt");
    cfg.ip = mqtt.at("ip").get<std::string>();
    cfg.port = port_setting(mqtt.at("port"));
    cfg.info_topic = substitute_vid(mqtt.at("info_topic").get<std::string>(), cfg.vid);
    cfg.fault_topic = substitute_vid(mqtt.at("fault_topic").get<std::string>(), cfg.vid);
    // Optional: a broker without authentication needs neither. Present but
    // not a string is still an error.
    cfg.username = mqtt.contains("username") ? mqtt.at("username").get<std::string>() : "";
    cfg.password = mqtt.contains("password") ? mqtt.at("password").get<std::string>() : "";
    return true;
  } catch (const std::exception & e) {
    std::cerr << "Error parsing MQTT config: " << e.what() << std::endl;
    return false;
  }
}

std::string generate_mqtt_client_id()
{
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::random_device rd;
  std::mt19937 gen(rd());
  // The random part makes a clash unlikely when two clients start in the same millisecond; a
  // broker drops the older connection when an id is reused.
  std::uniform_int_distribution<int> dist(1000, 9999);
  std::ostringstream id;
  id << "client_" << ms << "_" << std::setw(4) << std::setfill('0') << dist(gen);
  return id.str();
}
