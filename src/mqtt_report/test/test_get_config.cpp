/*
 * Checks config loading, topic substitution, the server address and client ids, without a broker.
 * A Prefix builds a temporary package tree and points AMENT_PREFIX_PATH at it, write() stores the
 * config text, and load() runs load_config with stderr captured and returns the result, the filled
 * Config and the text. The environment variable is shared by the whole process, so a Prefix must
 * be alive when load() runs, and its destructor restores the old value for the next case.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "get_config.hpp"

namespace fs = std::filesystem;

namespace {

// A prefix holding the package marker and, optionally, config/config.json,
// made the only entry of AMENT_PREFIX_PATH while it lives.
class Prefix
{
public:
  explicit Prefix(bool withPackage = true)
  {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mqtt_report_cfg_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    if (withPackage) {
      fs::create_directories(root_ / "share/ament_index/resource_index/packages");
      // The unnamed stream creates an empty file and closes it at once; the marker's presence, not
      // its content, registers the package in the ament index.
      std::ofstream(root_ / "share/ament_index/resource_index/packages/mqtt_report");
      fs::create_directories(root_ / "share/mqtt_report/config");
    }
    // Copied into old_ before setenv, which may invalidate the pointer getenv returned.
    const char * old = ::getenv("AMENT_PREFIX_PATH");
    old_ = old ? old : "";
    hadOld_ = old != nullptr;
    ::setenv("AMENT_PREFIX_PATH", root_.c_str(), 1);
  }
  ~Prefix()
  {
    if (hadOld_) {
      ::setenv("AMENT_PREFIX_PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("AMENT_PREFIX_PATH");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The temporary stream is flushed and closed at the end of the statement, so a following load()
  // sees the whole text.
  void write(const std::string & text) const { std::ofstream(configPath()) << text; }
  std::string configPath() const
  {
    return (root_ / "share/mqtt_report/config/config.json").string();
  }

private:
  fs::path root_;
  std::string old_;
  // Tells an unset variable from one set to an empty string, so that the destructor can restore
  // either state.
  bool hadOld_ = false;
};

struct Loaded
{
  bool ok;
  Config cfg;
  std::string err;
};

Loaded load()
{
  // Port 0 lies outside the accepted range, so a 0 after a failed load shows that no port was
  // stored.
  Loaded r{false, Config{"", "", 0, "", "", "", ""}, ""};
  testing::internal::CaptureStderr();
  r.ok = load_config(r.cfg);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// "extra" and "other" are keys the loader has to tolerate; the doubled placeholder in fault_topic
// shows that the second one survives.
const char * kFull = R"({
  "vid": "V01",
  "mqtt": {"ip": "10.0.0.5", "port": 1883, "info_topic": "vehicle/{vid}/info",
           "fault_topic": "{vid}/{vid}", "username": "alice", "password": "s3cret",
           "extra": [1, 2]},
  "other": null
})";

}  // namespace

TEST(LoadConfig, ReadsEveryKeyAndReplacesTheFirstPlaceholder)
{
  Prefix p;
  p.write(kFull);
  const auto r = load();
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.cfg.vid, "V01");
  EXPECT_EQ(r.cfg.ip, "10.0.0.5");
  EXPECT_EQ(r.cfg.port, 1883);
  EXPECT_EQ(r.cfg.info_topic, "vehicle/V01/info");
  EXPECT_EQ(r.cfg.fault_topic, "V01/{vid}");
  EXPECT_EQ(r.cfg.username, "alice");
  EXPECT_EQ(r.cfg.password, "s3cret");
  EXPECT_EQ(make_server_uri(r.cfg), "10.0.0.5:1883");
}

TEST(LoadConfig, CredentialsAreOptionalAndTrailingTextIsNotRead)
{
  Prefix p;
  p.write(R"({"vid": "", "mqtt": {"ip": "h", "port": 1, "info_topic": "a/{vid}/b",
              "fault_topic": "plain"}} trailing { not json)");
  const auto r = load();
  ASSERT_TRUE(r.ok) << r.err;
  // An empty vid is accepted and simply removes the placeholder, leaving two adjacent slashes.
  EXPECT_EQ(r.cfg.info_topic, "a//b");
  EXPECT_EQ(r.cfg.fault_topic, "plain");
  EXPECT_EQ(r.cfg.username, "");
  EXPECT_EQ(r.cfg.password, "");
}

TEST(LoadConfig, TheShippedConfigLoads)
{
  Prefix p;
  std::ifstream shipped(std::string(CONFIG_SOURCE));
  ASSERT_TRUE(shipped.is_open());
  p.write(std::string(std::istreambuf_iterator<char>(shipped), {}));
  const auto r = load();
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.cfg.username, "");
}

TEST(LoadConfig, BadFilesAreReported)
{
  // The valid members shared by most cases, so that each of those fails for the one defect in its
  // name.
  const std::string mqtt = R"("ip": "h", "info_topic": "i", "fault_topic": "f")";
  const std::vector<std::pair<const char *, std::string>> cases = {
    {"no port", R"({"vid": "V", "mqtt": {)" + mqtt + "}}"},
    {"port as string", R"({"vid": "V", "mqtt": {"port": "1883", )" + mqtt + "}}"},
    {"no mqtt", R"({"vid": "V"})"},
    {"mqtt not an object", R"({"vid": "V", "mqtt": 5})"},
    {"no vid", R"({"mqtt": {"port": 1, )" + mqtt + "}}"},
    {"vid not a string", R"({"vid": 7, "mqtt": {"port": 1, )" + mqtt + "}}"},
    {"user name not a string", R"({"vid": "V", "mqtt": {"port": 1, "username": 3, )" + mqtt + "}}"},
    {"comment", R"({"vid": "V", /* c */ "mqtt": {"port": 1, )" + mqtt + "}}"},
    {"empty file", ""},
    {"top level array", "[]"},
  };
  for (const auto & [name, text] : cases) {
    SCOPED_TRACE(name);
    Prefix p;
    p.write(text);
    const auto r = load();
    EXPECT_FALSE(r.ok);
    // rfind with position 0 matches at the start alone, making this a prefix test.
    EXPECT_EQ(r.err.rfind("Error parsing MQTT config: ", 0), 0u) << r.err;
    // Longer than the bare prefix and newline, so some reason must follow the prefix.
    EXPECT_GT(r.err.size(), std::string("Error parsing MQTT config: \n").size()) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(LoadConfig, PortMustBeAWholeNumberFrom1To65535)
{
  // The port is spliced in as raw JSON, so a case can supply a number, a quoted string, an array
  // or a literal.
  const auto config = [](const std::string & port) {
    return R"({"vid": "V", "mqtt": {"ip": "h", "port": )" + port +
           R"(, "info_topic": "i", "fault_topic": "f"}})";
  };
  // A float spelling passes when its value is whole: 1e3 is stored as 1000.
  const std::vector<std::pair<std::string, int>> good = {
    {"1", 1}, {"65535", 65535}, {"1883.0", 1883}, {"1e3", 1000}};
  for (const auto & [port, want] : good) {
    SCOPED_TRACE(port);
    Prefix p;
    p.write(config(port));
    const auto r = load();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.cfg.port, want);
  }
  // Shown as the library writes the value back.
  const std::vector<std::pair<std::string, std::string>> bad = {
    {"0", "0"},
    {"-1", "-1"},
    {"65536", "65536"},
    {"99999999999", "99999999999"},
    {"18446744073709551615", "18446744073709551615"},
    {"-9223372036854775809", "-9.223372036854776e+18"},
    {"1e20", "1e+20"},
    {"1883.5", "1883.5"},
    {"0.5", "0.5"},
    {"true", "true"},
    {"null", "null"},
    {R"("1883")", R"("1883")"},
    {"[1883]", "[1883]"},
  };
  // -9223372036854775809 is one below the signed 64-bit minimum, so the parser holds it as a
  // double and it is shown as -9.223372036854776e+18. 18446744073709551615 still fits an unsigned
  // 64-bit integer and is shown unchanged, not wrapped to -1.
  for (const auto & [port, shown] : bad) {
    SCOPED_TRACE(port);
    Prefix p;
    p.write(config(port));
    const auto r = load();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "Error parsing MQTT config: mqtt.port must be a whole number from 1 to 65535, got " +
                shown + "\n");
    EXPECT_EQ(r.cfg.ip, "h");  // read before the port
    // A rejected port is not stored, and the topics are still unread at that point.
    EXPECT_EQ(r.cfg.port, 0);
    EXPECT_EQ(r.cfg.info_topic, "");
  }
}

TEST(LoadConfig, ValuesReadBeforeAFailureStay)
{
  Prefix p;
  p.write(R"({"vid": "V9", "mqtt": {"ip": "h", "port": "x"}})");
  const auto r = load();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.cfg.vid, "V9");
  EXPECT_EQ(r.cfg.ip, "h");
  EXPECT_EQ(r.cfg.port, 0);
}

TEST(LoadConfig, MissingFileAndMissingPackage)
{
  {
    Prefix p;
    // The package is found but has no config.json, so the open fails and the message names the
    // full path.
    const auto r = load();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Failed to open config file: " + p.configPath() + "\n");
  }
  {
    Prefix p(false);
    const auto r = load();
    EXPECT_FALSE(r.ok);
    // Without the marker the package lookup itself fails, which is reported under the parsing
    // prefix instead of as an unopened file.
    EXPECT_EQ(r.err.rfind("Error parsing MQTT config: ", 0), 0u) << r.err;
  }
}

TEST(SubstituteVid, OnlyTheFirstPlaceholder)
{
  // Columns are topic, vid and expected result. Near misses in case or braces stay unchanged, and
  // the last row shows that inserted text is not searched again.
  const std::vector<std::array<std::string, 3>> table = {
    {"vehicle/{vid}/info", "V01", "vehicle/V01/info"}, {"{vid}/{vid}", "V01", "V01/{vid}"},
    {"no/placeholder", "V01", "no/placeholder"},       {"a/{vid}", "", "a/"},
    {"{vi}/{VID}/{vid", "V01", "{vi}/{VID}/{vid"},     {"x{vid}", "{vid}", "x{vid}"},
  };
  for (const auto & [topic, vid, want] : table) {
    EXPECT_EQ(substitute_vid(topic, vid), want) << topic << " / " << vid;
  }
}

TEST(ClientId, PrefixStartTimeAndFourDigits)
{
  using namespace std::chrono;
  const auto now = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  const std::regex form("client_([0-9]+)_([0-9]{4})");
  for (int i = 0; i < 50; ++i) {
    // Clock readings on both sides of the call bracket the id's timestamp; all are whole
    // milliseconds, so equality is allowed.
    const int64_t before = now();
    const std::string id = generate_mqtt_client_id();
    const int64_t after = now();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    const int64_t ms = std::stoll(m[1]);
    const int n = std::stoi(m[2]);
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
    // The pattern alone would also accept 0000 to 0999.
    EXPECT_GE(n, 1000);
    EXPECT_LE(n, 9999);
  }
}
