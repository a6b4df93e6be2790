// A temporary install prefix that makes the mc package's share directory (and so
// its config/config.json) resolve to a test's own copy via AMENT_PREFIX_PATH.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace mc_test {

class ConfigPrefix
{
public:
  // `config`: the file's contents, or nullopt for a prefix without the file.
  explicit ConfigPrefix(const std::optional<std::string> & config)
  {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "mc-prefix.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      throw std::runtime_error("ConfigPrefix: mkdtemp failed");
    }
    root_ = tmpl;
    fs::create_directories(root_ / "share/ament_index/resource_index/packages");
    std::ofstream(root_ / "share/ament_index/resource_index/packages/mc").flush();
    fs::create_directories(root_ / "share/mc/config");
    if (config) {
      std::ofstream(root_ / "share/mc/config/config.json") << *config;
    }
  }
  ~ConfigPrefix()
  {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ConfigPrefix(const ConfigPrefix &) = delete;
  ConfigPrefix & operator=(const ConfigPrefix &) = delete;

  std::string root() const { return root_.string(); }
  std::string config_path() const { return (root_ / "share/mc/config/config.json").string(); }

  // This prefix in front of the current AMENT_PREFIX_PATH.
  std::string ament_prefix_path() const
  {
    const char * old = std::getenv("AMENT_PREFIX_PATH");
    return root() + (old && *old ? std::string(":") + old : std::string());
  }

private:
  std::filesystem::path root_;
};

}  // namespace mc_test
