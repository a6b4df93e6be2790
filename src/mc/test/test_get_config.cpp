// Configuration loader against real files found through AMENT_PREFIX_PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config_prefix.hpp"
#include "mc/get_config.hpp"

namespace {

// Each row of the table gets its own ConfigPrefix, AMENT_PREFIX_PATH is pointed at it, and
// load_config runs with stderr captured; the return value, can_dev and the error text are then
// compared with the row. The variable belongs to the whole process, so both tests write the saved
// value back after the call. The second test uses a prefix that does not exist, so the lookup
// fails before a file is reached.
struct Case
{
  const char * name;
  std::optional<std::string> file;
  bool ok;
  std::string can_dev;     // expected on success
  std::string error_line;  // start of the stderr line on failure
};

TEST(LoadConfig, FilesAndTheirOutcomes)
{
  const std::vector<Case> cases = {
    {"plain", R"({"can_dev": "vcan0"})", true, "vcan0", ""},
    {"other keys ignored", R"({"x": [1, 2], "can_dev": "can1", "y": null})", true, "can1", ""},
    {"empty name", R"({"can_dev": ""})", true, "", ""},
    {"absent", std::nullopt, false, "", "Failed to open config file: "},
    {"missing key", R"({"can": "vcan0"})", false, "", "Failed to load config: "},
    {"malformed", R"({"can_dev": )", false, "", "Failed to load config: "},
    {"not a string", R"({"can_dev": 5})", false, "", "Failed to load config: "},
    {"not an object", R"(["vcan0"])", false, "", "Failed to load config: "},
  };
  for (const auto & c : cases) {
    mc_test::ConfigPrefix prefix(c.file);
    const std::string saved =
      std::getenv("AMENT_PREFIX_PATH") ? std::getenv("AMENT_PREFIX_PATH") : "";
    ::setenv("AMENT_PREFIX_PATH", prefix.ament_prefix_path().c_str(), 1);

    Config config;
    // A marker value: a failed load must leave it alone, and the "empty name" row must replace it
    // with "".
    config.can_dev = "untouched";
    testing::internal::CaptureStderr();
    const bool ok = load_config(config);
    const std::string err = testing::internal::GetCapturedStderr();
    ::setenv("AMENT_PREFIX_PATH", saved.c_str(), 1);

    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(config.can_dev, c.can_dev) << c.name;
      EXPECT_EQ(err, "") << c.name;
      continue;
    }
    EXPECT_EQ(config.can_dev, "untouched") << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(err.rfind(c.error_line, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": one line: " << err;
    // Only the "absent" row has no file; there the full path is known, so the whole line is
    // compared.
    if (!c.file) {
      EXPECT_EQ(err, "Failed to open config file: " + prefix.config_path() + "\n");
    }
  }
}

TEST(LoadConfig, PackageNotFound)
{
  const std::string saved =
    std::getenv("AMENT_PREFIX_PATH") ? std::getenv("AMENT_PREFIX_PATH") : "";
  ::setenv("AMENT_PREFIX_PATH", "/nonexistent-prefix", 1);
  Config config;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_config(config));
  const std::string err = testing::internal::GetCapturedStderr();
  ::setenv("AMENT_PREFIX_PATH", saved.c_str(), 1);
  EXPECT_EQ(err.rfind("Failed to load config: ", 0), 0u) << err;
  EXPECT_EQ(config.can_dev, "");
}

}  // namespace
