/*
 * Checks load_config against files on disk, looking at its return value, its stderr text and what
 * it leaves in the global g_conf. The fixture gives each test a new temporary directory and a
 * default g_conf; tests with their own input write config.json there and load it with stderr
 * captured. The cases go from a complete file, through absent and convertible values, to input
 * that must be refused without changing the settings.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gps_config.hpp"

namespace {

class GpsConfig : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdtemp fills in the X's in place, so the template must be a writable array. If the
    // assertion fails, gtest skips the test body.
    char tmpl[] = "/tmp/pub_gps_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // load_config fills a global, so settings loaded by an earlier test in this process would
    // otherwise still be visible.
    g_conf = MqttConf();
  }

  void TearDown() override
  {
    ::unlink(path().c_str());
    ::rmdir(dir_.c_str());
  }

  std::string path() const { return dir_ + "/config.json"; }

  void write(const std::string & text) const
  {
    // The stream closes on return, so a following load reads the complete text.
    std::ofstream f(path(), std::ios::binary);
    f << text;
  }

  // Loads `path`, returning the result and what went to stderr.
  static bool load(const std::string & path, std::string & err)
  {
    ::testing::internal::CaptureStderr();
    const bool ok = load_config(path);
    err = ::testing::internal::GetCapturedStderr();
    return ok;
  }

  std::string dir_;
};

TEST_F(GpsConfig, DefaultsBeforeLoading)
{
  const MqttConf c;
  EXPECT_EQ(c.server_uri, "");
  EXPECT_EQ(c.client_id, "");
  EXPECT_EQ(c.user, "");
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(c.topic, "");
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.timeout_ms, 10000);
}

TEST_F(GpsConfig, FullConfigurationWithComments)
{
  // Mixes both comment styles, keys that must be ignored (vid, other) and a CRLF ending.
  write(
    "// broker of the fleet backend\n"
    "{\n"
    "  /* reached through the\n"
    "     vehicle router */\n"
    "  \"vid\": \"ignored\",\n"
    "  \"mqtt\": {\n"
    "    \"external_net_address\": \"10.1.2.3\",  // tcp\n"
    "    \"external_net_port\": 18830,\n"
    "    \"mqtt_user\": \"veh\",\n"
    "    \"mqtt_password\": \"p@ss:word\",\n"
    "    \"pub_gps_topic\": \"fleet/7/gps\",\n"
    "    \"other\": [1, 2]\n"
    "  }\n"
    "}\r\n");
  std::string err;
  ASSERT_TRUE(load(path(), err)) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_conf.server_uri, "10.1.2.3:18830");
  EXPECT_EQ(g_conf.client_id, "TAVRINE_CLIENT_PUB_GPS");
  EXPECT_EQ(g_conf.user, "veh");
  EXPECT_EQ(g_conf.password, "p@ss:word");
  EXPECT_EQ(g_conf.topic, "fleet/7/gps");
  EXPECT_EQ(g_conf.qos, 1);
  EXPECT_EQ(g_conf.timeout_ms, 10000);
}

TEST_F(GpsConfig, InstalledExampleLoads)
{
  std::string err;
  ASSERT_TRUE(load(EXAMPLE_CONFIG, err)) << err;
  EXPECT_EQ(g_conf.server_uri, "127.0.0.1:1883");
  EXPECT_FALSE(g_conf.topic.empty());
}

TEST_F(GpsConfig, MissingKeysAndConversions)
{
  // An absent port counts as 0, hence ":0". Fractions are cut toward zero (1883.9 gives 1883, -3.9
  // gives -3), true becomes 1, and a scalar user name becomes its text.
  const struct
  {
    const char * json;
    const char * server_uri;
    const char * user;
  } cases[] = {
    {"{}", ":0", ""},
    {"{\"mqtt\": null}", ":0", ""},
    {"{\"mqtt\": {}}", ":0", ""},
    {"{\"mqtt\": {\"external_net_address\": \"h\"}}", "h:0", ""},
    {"{\"mqtt\": {\"external_net_port\": 1883.9}}", ":1883", ""},
    {"{\"mqtt\": {\"external_net_port\": -3.9}}", ":-3", ""},
    {"{\"mqtt\": {\"external_net_port\": true}}", ":1", ""},
    {"{\"mqtt\": {\"mqtt_user\": 42}}", ":0", "42"},
    {"{\"mqtt\": {\"mqtt_user\": false}}", ":0", "false"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.json);
    g_conf = MqttConf();
    write(c.json);
    std::string err;
    ASSERT_TRUE(load(path(), err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(g_conf.server_uri, c.server_uri);
    EXPECT_EQ(g_conf.client_id, "TAVRINE_CLIENT_PUB_GPS");
    EXPECT_EQ(g_conf.user, c.user);
    EXPECT_EQ(g_conf.password, "");
    EXPECT_EQ(g_conf.topic, "");
  }
}

TEST_F(GpsConfig, FailuresAreReportedAndLeaveTheSettingsAlone)
{
  const std::string absent = dir_ + "/absent.json";
  std::string err;
  EXPECT_FALSE(load(absent, err));
  EXPECT_EQ(err, "[config] open " + absent + " failed\n");

  const char * not_json[] = {"", "{\"mqtt\": {", "{\"mqtt\": {\"external_net_port\": 1883,}}",
                             "mqtt = 1"};
  for (const char * text : not_json) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_FALSE(load(path(), err));
    EXPECT_EQ(err, "[config] parse json failed\n");
  }

  // All of these parse as JSON but have the wrong shape or type; 3000000000 exceeds the 32-bit
  // signed maximum, 2147483647.
  const char * unusable[] = {
    "{\"mqtt\": {\"external_net_port\": \"1883\"}}",
    "{\"mqtt\": {\"external_net_port\": 3000000000}}",
    "{\"mqtt\": {\"external_net_port\": [1883]}}",
    "{\"mqtt\": {\"pub_gps_topic\": {\"a\": 1}}}",
    "{\"mqtt\": {\"mqtt_password\": [\"x\"]}}",
    "{\"mqtt\": 5}",
    "{\"mqtt\": \"127.0.0.1:1883\"}",
    "[{\"mqtt\": {}}]",
    "7",
  };
  for (const char * text : unusable) {
    SCOPED_TRACE(text);
    // A marker that no configuration here could produce, so even a partial write before the
    // failure shows up.
    g_conf.server_uri = "untouched";
    write(text);
    EXPECT_FALSE(load(path(), err));
    // One line, tagged like the other configuration failures.
    EXPECT_EQ(err.rfind("[config] ", 0), 0u) << err;
    // The first newline must also be the last character. Empty output would pass this too (npos on
    // both sides), so the prefix check above is needed as well.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(g_conf.server_uri, "untouched");
  }
}

}  // namespace
