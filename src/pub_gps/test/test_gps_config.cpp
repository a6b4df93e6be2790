#include <gtest/gtest.h>
#include <sys/stat.h>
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
    {"{\"mqtt\": {\"external_net_port\": null}}", ":0", ""},
    {"{\"mqtt\": {\"external_net_port\": 1883.9}}", ":1883", ""},
    {"{\"mqtt\": {\"external_net_port\": 1}}", ":1", ""},
    {"{\"mqtt\": {\"external_net_port\": 65535.9}}", ":65535", ""},
    {"{\"mqtt\": {\"external_net_port\": 1.0e3}}", ":1000", ""},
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

  const char * unusable[] = {
    "{\"mqtt\": {\"pub_gps_topic\": {\"a\": 1}}}",
    "{\"mqtt\": {\"mqtt_password\": [\"x\"]}}",
    "{\"mqtt\": 5}",
    "{\"mqtt\": \"127.0.0.1:1883\"}",
    "[{\"mqtt\": {}}]",
    "7",
  };
  for (const char * text : unusable) {
    SCOPED_TRACE(text);
    g_conf.server_uri = "untouched";
    write(text);
    EXPECT_FALSE(load(path(), err));
    // One line, tagged like the other configuration failures.
    EXPECT_EQ(err.rfind("[config] ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(g_conf.server_uri, "untouched");
  }
}

TEST_F(GpsConfig, PortOutsideOneTo65535IsReportedWithItsKey)
{
  // Shown in the line as written in the file.
  const char * ports[] = {
    "0",
    "0.9",
    "-1",
    "-3.9",
    "65536",
    "3000000000",
    "1e20",
    "99999999999",
    "-1.5e300",
    "false",
    "\"1883\"",
    "[1883]",
    "{}",
    "18446744073709551615",
    "-9223372036854775808",
  };
  for (const char * port : ports) {
    SCOPED_TRACE(port);
    g_conf.server_uri = "untouched";
    write(std::string("{\"mqtt\": {\"external_net_address\": \"h\", \"external_net_port\": ") +
          port + "}}");
    std::string err;
    EXPECT_FALSE(load(path(), err));
    EXPECT_EQ(err, std::string("[config] mqtt.external_net_port must be a port number from 1 to "
                               "65535, got ") +
                     port + "\n");
    EXPECT_EQ(g_conf.server_uri, "untouched");
  }
}

// The reader's own limits and a file that cannot be read end in a failure
// line like any other bad file, never in an exception out of the loader.
TEST_F(GpsConfig, ReaderExceptionsAreConfigurationFailures)
{
  std::string err;
  for (const std::size_t depth : {1001u, 100000u}) {
    SCOPED_TRACE(depth);
    write(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_FALSE(load(path(), err));
    EXPECT_EQ(err, "[config] parse json failed: Exceeded stackLimit in readValue().\n");
  }

  const std::string dir = dir_ + "/config.d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_FALSE(load(dir, err));
  ::rmdir(dir.c_str());
  EXPECT_EQ(err.rfind("[config] read " + dir + " failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(g_conf.server_uri, "");
}

}  // namespace
