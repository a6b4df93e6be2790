// The reporter program as a separate process: this test feeds it CanFrames on
// can_data over DDS and reads what reaches a real mosquitto broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "reporter_fixture.hpp"

using korvane_testing::Mosquitto;
using korvane_testing::MosquittoSub;
using korvane_testing::MqttMessage;
using korvane_testing::Process;
using namespace reporter_test;

namespace {

constexpr auto kDiscovery = 15s;  // DDS discovery plus a loaded machine
constexpr auto kSoon = 10s;       // something due within a few ticks

// It is logged even when the broker refuses the connection, so waiting for it proves start-up is
// over, not that MQTT is up.
const std::string kStarted = "MqttReport node started.";

// Stops the program with SIGINT; its exit status must be 0.
void interruptAndExpectCleanExit(Process & node)
{
  // A failed ASSERT in a helper returns from the helper only, so the calling test still goes on to
  // its own checks.
  ASSERT_TRUE(node.send_signal(SIGINT));
  const auto st = node.wait_for_exit(30s);
  ASSERT_TRUE(st.has_value()) << "still running after SIGINT\n" << node.text();
  // A process killed by the signal has no exit code of its own, so exited() is required as well as
  // code 0.
  EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << node.text();
  // The process can be gone before its last output has been read. Callers count lines such as
  // "MQTT disconnected." right after this, so the output is drained first.
  node.wait_for_output_end(5s);
}

// Compared as text, not as parsed JSON, so key order, indentation and number format (0.0 against
// 0) are all pinned. T takes the place of the timestamp, which withoutTimestamp() replaces.
const std::string kZeroStatus =
  "{\n    \"power\": 0.0,\n    \"chargeStatus\": false,\n    \"gear\": 0,\n    \"speed\": 0.0,\n"
  "    \"steeringAngle\": 0.0,\n    \"motorTemp\": 0,\n    \"controllerTemp\": 0,\n"
  "    \"timestamp\": T\n}";

// The long speed and angle digits are those of 32-bit floats printed as doubles. Doing the
// arithmetic in double would change the text and fail the comparison.
const std::string kDecodedStatus =
  "{\n    \"power\": 90.5,\n    \"chargeStatus\": true,\n    \"gear\": 1,\n"
  "    \"speed\": 1.7671500444412231,\n    \"steeringAngle\": -3.4285714626312256,\n"
  "    \"motorTemp\": 28,\n    \"controllerTemp\": 25,\n    \"timestamp\": T\n}";

// Builds the exact text expected for one fault, with T for the timestamp as in the status texts.
// The vin is fixed to V01, and code and level are unquoted numbers.
std::string faultText(int code, const std::string & device, const std::string & name, int level)
{
  return "{\n    \"vin\": \"V01\",\n    \"deviceName\": \"" + device +
         "\",\n    \"code\": " + std::to_string(code) + ",\n    \"msg\": \"" + name +
         "\",\n    \"level\": " + std::to_string(level) + ",\n    \"timestamp\": T\n}";
}

}  // namespace

TEST(Reporter, SendsStatusAndFaultsToTheBroker)
{
  // The space and the exclamation mark check that the password reaches the broker unaltered. The
  // same text is searched for in the program's output at the end.
  const std::string password = "pw-Kq7 z!";
  Mosquitto broker({"reporter", password});
  MosquittoSub info(broker, "veh/V01/info", {1, "reporter", password});
  // The braces are literal: the reporter publishes to the topic as configured, without putting the
  // vehicle id in place of {vid}.
  MosquittoSub faults(broker, "V01/fault/{vid}", {1, "reporter", password});
  Prefix prefix(configFor(broker.host(), broker.port(), "reporter", password));
  // Taken before the program starts, so it is a lower bound for the time in the client id and for
  // every status timestamp.
  const int64_t startMs = nowMs();
  auto node = startNode(prefix);

  ASSERT_TRUE(node->wait_for_line(kStarted, kDiscovery)) << node->text();
  const auto lines = node->lines();
  std::vector<std::string> expectedOrder = {"MQTT connected successfully",
                                            "info_topic : veh/V01/info",
                                            "fault_topic : V01/fault/{vid}", kStarted};
  // Matches the expected texts as an ordered subsequence; other lines may stand between them. If
  // fault_topic came before info_topic, `at` would stop at 2 instead of reaching 4.
  std::size_t at = 0;
  for (const auto & l : lines) {
    if (at < expectedOrder.size() && l.find(expectedOrder[at]) != std::string::npos) {
      ++at;
    }
  }
  EXPECT_EQ(at, expectedOrder.size()) << node->text();

  // Client id, keep-alive 20 s, clean session, the configured user.
  const std::regex connected(
    "New client connected from 127\\.0\\.0\\.1:[0-9]+ as client_([0-9]+)_([0-9]{4}) "
    "\\(p2, c1, k20, u'reporter'\\)\\.");
  std::smatch m;
  bool seen = false;
  for (const auto & l : broker.log_lines()) {
    if (std::regex_search(l, m, connected)) {
      seen = true;
      // The first number in the client id is a time in milliseconds, so it must lie between the
      // start of the test and now. The match refers to the text of l and is therefore read inside
      // the loop.
      EXPECT_GE(std::stoll(m[1]), startMs);
      EXPECT_LE(std::stoll(m[1]), nowMs());
      // The pattern already demands four digits; this also rules out a leading zero.
      EXPECT_GE(std::stoi(m[2]), 1000);
    }
  }
  EXPECT_TRUE(seen) << broker.log();

  // Before any frame: zeros, fresh timestamps, no faults.
  ASSERT_TRUE(info.wait_for_messages(3, kSoon)) << node->text();
  for (const auto & msg : info.messages()) {
    EXPECT_EQ(withoutTimestamp(msg.payload), kZeroStatus);
    // A broker delivers at the lower of the publishing and the subscribing QoS, so 1 here shows
    // that the reporter did not publish at 0.
    EXPECT_EQ(msg.qos, 1);
    EXPECT_FALSE(msg.retained);
    EXPECT_GE(timestampOf(msg.payload), startMs);
  }
  EXPECT_EQ(faults.count(), 0u);

  Bus bus;
  ASSERT_TRUE(bus.waitForReporter(kDiscovery));
  // Byte 4 carries the power in steps of 0.5: 0xB5 is 181, and 181 * 0.5 gives the 90.5 in
  // kDecodedStatus.
  bus.send(0x1821E5F1, {0, 0, 0, 0x61, 0xB5, 0, 0, 0});
  bus.send(0x0CF11E05, {0xE8, 0x03, 0, 0, 0, 0, 0x01, 0x00});  // and fault 1101
  bus.send(0x0CF11F05, {0, 0, 0x41, 0x3A, 0x04, 0, 0, 0});
  bus.send(0x401, {0, 0, 0, 0x03, 0xE8, 0, 0, 0});
  bus.send(0x1825E5F1, {0, 0x04, 0, 0, 0, 0, 0, 0});  // 1003 at level 1
  bus.send(0x216, {0x01, 0, 0, 0, 0, 0, 0, 0});       // 1701

  // Statuses keep going out while the frames arrive, so some may show only part of the new values.
  // Waiting for the complete text skips those.
  const auto decoded = info.wait_for(
    [](const MqttMessage & msg) { return withoutTimestamp(msg.payload) == kDecodedStatus; },
    kDiscovery);
  ASSERT_TRUE(decoded) << info.messages().back().payload;

  // Rounds of three, in ascending code order, each with its own time.
  const std::vector<std::string> round = {faultText(1003, "BMS", "BMS_TEMP_DIFF_BIG_ERR", 1),
                                          faultText(1101, "MCU", "MCU_ANGLE_SENSOR_ERR", 1),
                                          faultText(1701, "VCU", "VCU_EMERGENCY_STOP_ERR", 0)};
  // 1003 is the lowest active code, so its text marks the start of a round. Six messages from
  // there make two full rounds.
  const auto first = faults.wait_for(
    [&](const MqttMessage & msg) { return withoutTimestamp(msg.payload) == round[0]; }, kSoon);
  ASSERT_TRUE(first);
  ASSERT_TRUE(faults.wait_for_messages(*first + 6, kSoon));
  const auto fm = faults.messages();
  for (std::size_t i = 0; i < 6; ++i) {
    // i % 3 walks the round twice: i = 4 gives round[1], the text for 1101.
    EXPECT_EQ(withoutTimestamp(fm[*first + i].payload), round[i % 3]) << i;
    EXPECT_EQ(fm[*first + i].topic, "V01/fault/{vid}");
    EXPECT_EQ(fm[*first + i].qos, 1);
    if (i > 0) {
      // Equal times are allowed because two texts can be built within the same millisecond.
      EXPECT_LE(timestampOf(fm[*first + i - 1].payload), timestampOf(fm[*first + i].payload));
    }
  }

  interruptAndExpectCleanExit(*node);
  EXPECT_EQ(node->count_lines("MQTT disconnected.", Process::Stream::Out), 1u) << node->text();
  EXPECT_EQ(node->text().find(password), std::string::npos);
}

TEST(Reporter, ConfigurationFailuresEndWithStatusOne)
{
  // Holds every MQTT setting but the port, so each case below can omit it, quote it or give it
  // properly.
  const std::string mqtt = R"("ip": "127.0.0.1", "info_topic": "i", "fault_topic": "f")";
  struct Case
  {
    const char * name;
    std::optional<std::string> config;
    // Whether the prefix marks the package as installed. It separates the first and last cases,
    // which both lack a config file but must fail with different messages.
    bool marker;
    std::string firstLine;  // on stderr, before the ERROR line
  };
  const std::vector<Case> cases = {
    {"no config file", std::nullopt, true, "Failed to open config file: "},
    {"no port", R"({"vid": "V01", "mqtt": {)" + mqtt + "}}", true, "Error parsing MQTT config: "},
    {"port as string", R"({"vid": "V01", "mqtt": {"port": "1883", )" + mqtt + "}}", true,
     "Error parsing MQTT config: "},
    {"comment",
     R"({"vid": "V01", // here
                    "mqtt": {"port": 1883, )" +
       mqtt + "}}",
     true, "Error parsing MQTT config: "},
    {"package not installed", std::nullopt, false, "Error parsing MQTT config: "},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    Prefix prefix(c.config, c.marker);
    // Only this prefix: the program must not find the installed package.
    auto node = startNode(prefix, false);
    const auto st = node->wait_for_exit(kDiscovery);
    ASSERT_TRUE(st.has_value()) << node->text();
    node->wait_for_output_end(5s);
    EXPECT_TRUE(st->exited() && st->code() == 1) << st->describe() << "\n" << node->text();
    // Copied only after the process has ended and its output is drained, so the line indices found
    // below are valid in this copy.
    const auto err = node->lines(Process::Stream::Err);
    const auto failed = node->wait_for_line(c.firstLine, 1s, Process::Stream::Err);
    const auto summary =
      node->wait_for_line("Failed to load MQTT config.", 1s, Process::Stream::Err);
    ASSERT_TRUE(failed && summary) << node->text();
    // The specific cause must come before the general summary line.
    EXPECT_LT(*failed, *summary);
    EXPECT_NE(err[*summary].find("main"), std::string::npos) << err[*summary];
    // Only the missing-file case names a path, so there the whole line is compared, not just its
    // beginning.
    if (!c.config && c.marker) {
      EXPECT_EQ(err[*failed], "Failed to open config file: " + prefix.configPath());
    }
    EXPECT_EQ(node->count_lines(kStarted), 0u);
  }
}

TEST(Reporter, RunsWithoutABrokerAndReportsEachPublication)
{
  std::string host;
  int port = 0;
  {
    Mosquitto gone;
    host = gone.host();
    port = gone.port();
  }  // nothing listens there now
  Prefix prefix(configFor(host, port));
  auto node = startNode(prefix);
  ASSERT_TRUE(node->wait_for_line(kStarted, kDiscovery)) << node->text();
  const auto refused = node->wait_for_line("Failed to connect, return code ", 1s);
  const auto error = node->wait_for_line("Failed to connect to MQTT server", 1s);
  ASSERT_TRUE(refused && error) << node->text();
  EXPECT_LT(*refused, *error);

  // The node subscribes and both timers run: failure lines keep coming, also
  // while frames arrive.
  Bus bus;
  ASSERT_TRUE(bus.waitForReporter(kDiscovery));
  const std::string failure = "Failed to publish message, return code ";
  ASSERT_TRUE(node->wait_for_line(failure, kSoon, Process::Stream::Err));
  const auto before = node->count_lines(failure);
  bus.send(0x216, {0xFF, 0, 0, 0, 0, 0, 0, 0});
  // The search starts 20 lines beyond what stderr holds now, so a hit means that output kept
  // flowing after the frame was sent.
  ASSERT_TRUE(node->wait_for_line(failure, kSoon, Process::Stream::Err,
                                  node->lines(Process::Stream::Err).size() + 20));
  EXPECT_GT(node->count_lines(failure), before + 20);
  EXPECT_TRUE(node->running());

  interruptAndExpectCleanExit(*node);
  // Paho 1.3.12 reports success for disconnecting a client that never
  // connected, older ones an error: either way one line.
  EXPECT_EQ(node->count_lines("MQTT disconnected.") + node->count_lines("Failed to disconnect"), 1u)
    << node->text();
}

TEST(Reporter, SurvivesTheBrokerGoingAwayAndDoesNotReconnect)
{
  Mosquitto broker;
  MosquittoSub info(broker, "veh/V01/info");
  Prefix prefix(configFor(broker.host(), broker.port()));
  auto node = startNode(prefix);
  ASSERT_TRUE(node->wait_for_line(kStarted, kDiscovery)) << node->text();
  // One delivered status proves that the connection worked before the broker is stopped.
  ASSERT_TRUE(info.wait_for_messages(1, kSoon));
  // The reporter's client id, as the broker saw it connect.
  std::string clientId;
  const std::regex connected("New client connected from \\S+ as (client_[0-9]+_[0-9]{4}) ");
  for (const auto & l : broker.log_lines()) {
    std::smatch m;
    if (std::regex_search(l, m, connected)) {
      clientId = m[1];
    }
  }
  // Without an id, the check that it never reappears would prove nothing.
  ASSERT_FALSE(clientId.empty()) << broker.log();
  Bus bus;
  ASSERT_TRUE(bus.waitForReporter(kDiscovery));
  bus.send(0x217, {0x01, 0, 0, 0, 0, 0, 0, 0});

  broker.stop();
  // With the broker gone, a publication can be refused at once or fail while its delivery is
  // awaited. Either line counts, and the return code may be negative.
  const std::regex failure("Failed to (publish message|wait for completion), return code -?[0-9]+");
  const auto countFailures = [&] {
    std::size_t n = 0;
    for (const auto & l : node->lines(Process::Stream::Err)) {
      n += std::regex_search(l, failure) ? 1 : 0;
    }
    return n;
  };
  // Polls until n failure lines exist in total, not n new ones. The count is taken again after the
  // deadline, so a line that arrives during the last sleep still counts.
  const auto waitFailures = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (countFailures() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return countFailures() >= n;
  };
  ASSERT_TRUE(waitFailures(5)) << node->text();
  for (int i = 0; i < 20; ++i) {
    bus.send(0x217, {static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0});
    bus.send(0x401, {0, 0, 0x10, 0x04, static_cast<uint8_t>(i), 0, 0});
  }

  // Back on the same port: the node stays away and keeps reporting failures.
  broker.start();
  // Failures from the outage must not satisfy the next wait, so ten more are required on top of
  // this count.
  const auto afterRestart = countFailures();
  ASSERT_TRUE(waitFailures(afterRestart + 10)) << node->text();
  // The test's own subscriber reconnects; the reporter must not.
  ASSERT_TRUE(info.wait_subscribed(kSoon));
  // The id was in the log before the stop, so zero relies on the log starting afresh with the
  // restarted broker. The subscriber's return above shows that the broker accepts clients again.
  EXPECT_EQ(broker.count_log(clientId), 0u) << broker.log();
  EXPECT_TRUE(node->running());

  interruptAndExpectCleanExit(*node);
}

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  // GoogleTest removes its own flags from argv before rclcpp parses the rest. The domain id is set
  // earlier still, because rclcpp reads it during initialisation.
  testing::InitGoogleTest(&argc, argv);
  rclcpp::init(argc, argv);
  const int rc = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return rc;
}
