/*
 * Finds the JSON file in the installed package, parses it and stores its one setting, turning
 * library exceptions into a false return.
 */
#include "mc/get_config.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ament_index_cpp/get_package_share_directory.hpp"

bool load_config(Config & config)
{
  try {
    const std::string path =
      ament_index_cpp::get_package_share_directory("mc") + "/config/config.json";
    std::ifstream file(path);
    if (!file.is_open()) {
      std::cerr << "Failed to open config file: " << path << std::endl;
      return false;
    }
    nlohmann::json doc;
    // Empty or malformed text throws here; a missing can_dev key or a value that is not a string
    // throws just below.
    file >> doc;
    // Into a local first: a failure must leave the caller's record as it was.
    std::string can_dev = doc.at("can_dev").get<std::string>();
    config.can_dev = std::move(can_dev);
    return true;
  } catch (const std::exception & e) {
    std::cerr << "Failed to load config: " << e.what() << std::endl;
    return false;
  }
}
