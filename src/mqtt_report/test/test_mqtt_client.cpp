// MQTTClientWrapper against a real mosquitto on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "mqtt_client_wrapper.hpp"

using korvane_testing::Mosquitto;
using korvane_testing::MosquittoSub;
using korvane_testing::MqttMessage;
using namespace std::chrono_literals;

namespace {

struct Output
{
  std::string out;
  std::string err;
};

// Runs f with stdout and stderr captured.
template <typename F>
Output captured(F && f)
{
  // GoogleTest permits one active capture per stream, so calls to captured() must not be nested.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Output o;
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

bool matches(const std::string & text, const std::string & pattern)
{
  // regex_match has to consume the whole text, so a pattern must include the newlines, and an
  // additional output line makes it fail.
  return std::regex_match(text, std::regex(pattern));
}

// Construction happens under capture to prove that it prints nothing. The client is held by
// pointer so that a test can destroy it inside a capture and check what the destructor writes.
std::unique_ptr<MQTTClientWrapper> makeClient(const std::string & uri, const std::string & id,
                                              const std::string & user = "",
                                              const std::string & password = "")
{
  std::unique_ptr<MQTTClientWrapper> c;
  const auto o =
    captured([&] { c = std::make_unique<MQTTClientWrapper>(uri, id, user, password); });
  EXPECT_EQ(o.out + o.err, "");
  return c;
}

}  // namespace

TEST(MqttClient, PublishesQos1PayloadsWholeAndDisconnects)
{
  Mosquitto broker;
  // The subscriber comes before the first publish: these messages are not retained, so a later
  // subscriber would receive none of them.
  MosquittoSub sub(broker, "t/#");
  // A password without a user name is not sent: the broker would refuse a
  // CONNECT carrying a password flag alone.
  auto c = makeClient(broker.address(), "wrapper_anon", "", "unused");
  auto o = captured([&] { EXPECT_TRUE(c->connect()); });
  EXPECT_EQ(o.out, "MQTT connected successfully\n");
  EXPECT_EQ(o.err, "");
  // The closing bracket directly after k20 shows that no user name arrived; a client with one is
  // logged with u'name' in that place.
  ASSERT_TRUE(broker.wait_for_log("as wrapper_anon (p2, c1, k20).", 5s)) << broker.log();

  // The explicit length is needed because construction from a plain C string would stop at the
  // first zero byte and leave just "a".
  const std::string withZeros("a\0b\0\0c", 6);
  o = captured([&] {
    c->publish("t/one", "{\n    \"x\": 1\n}", 1, false);
    c->publish("t/zero", withZeros, 1, false);
    c->publish("t/empty", "", 1, false);
  });
  EXPECT_EQ(o.out + o.err, "");
  ASSERT_TRUE(sub.wait_for_messages(3, 10s)) << broker.log();
  const auto msgs = sub.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].topic, "t/one");
  EXPECT_EQ(msgs[0].payload, "{\n    \"x\": 1\n}");
  EXPECT_EQ(msgs[1].payload, withZeros);
  EXPECT_EQ(msgs[2].payload, "");
  for (const auto & m : msgs) {
    EXPECT_EQ(m.qos, 1);
    EXPECT_FALSE(m.retained);
  }
  // d0 marks a first delivery, so exactly three such lines mean that each payload went out once,
  // without a resend. The next check adds that the broker saw all 6 bytes of the payload with
  // zeros.
  EXPECT_EQ(broker.count_log("Received PUBLISH from wrapper_anon (d0, q1, r0, m"), 3u);
  EXPECT_EQ(broker.count_log("Received PUBLISH from wrapper_anon (d0, q1, r0, m2, 't/zero', ... "
                             "(6 bytes))"),
            1u)
    << broker.log();

  // Destroying the client is what disconnects it here; the test makes no explicit disconnect call.
  o = captured([&] { c.reset(); });
  EXPECT_EQ(o.out, "MQTT disconnected.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(broker.wait_for_log("Client wrapper_anon disconnected.", 5s));
}

TEST(MqttClient, RetainedFlagAndQosArePassedOn)
{
  Mosquitto broker;
  auto c = makeClient(broker.address(), "wrapper_ret");
  // A failing ASSERT_TRUE returns from the lambda only, so captured() still ends both captures.
  captured([&] { ASSERT_TRUE(c->connect()); });
  captured([&] {
    c->publish("r/kept", "last", 1, true);
    c->publish("r/q0", "zero", 0, false);
  });
  // A QoS 1 publish waits for the broker's acknowledgement, so this line can be counted at once,
  // without waiting for the log.
  EXPECT_EQ(broker.count_log("Received PUBLISH from wrapper_ret (d0, q1, r1, m"), 1u)
    << broker.log();
  // QoS 0 needs no acknowledgement; the broker may log it a moment later.
  EXPECT_TRUE(broker.wait_for_log("Received PUBLISH from wrapper_ret (d0, q0, r0, m0, 'r/q0'", 5s));
  // A late subscriber gets the retained message, flagged as such.
  MosquittoSub late(broker, "r/kept");
  ASSERT_TRUE(late.wait_for_messages(1, 10s));
  EXPECT_TRUE(late.messages()[0].retained);
  EXPECT_EQ(late.messages()[0].payload, "last");
  captured([&] { c.reset(); });
}

TEST(MqttClient, CredentialsAgainstAPasswordFile)
{
  Mosquitto broker({"alice", "s3 cret:x"});
  struct Case
  {
    const char * user;
    const char * password;
    bool accepted;
  };
  // The valid password contains a space and a colon, so it has to reach the broker unsplit. A
  // known user with an empty password is refused like one with a wrong password.
  const Case cases[] = {
    {"alice", "s3 cret:x", true},    {"alice", "wrong", false}, {"alice", "", false},
    {"mallory", "s3 cret:x", false}, {"", "s3 cret:x", false},  // no user name: no credentials at all
  };
  int n = 0;
  for (const auto & k : cases) {
    SCOPED_TRACE(std::string(k.user) + " / " + k.password);
    // A separate id per case ties each log line to its own client. It also avoids a takeover,
    // since an MQTT broker drops an existing client when another connects under the same id.
    const std::string id = "wrapper_cred_" + std::to_string(n++);
    auto c = makeClient(broker.address(), id, k.user, k.password);
    const auto o = captured([&] { EXPECT_EQ(c->connect(), k.accepted); });
    if (k.accepted) {
      EXPECT_EQ(o.out, "MQTT connected successfully\n");
      EXPECT_TRUE(broker.wait_for_log("as " + id + " (p2, c1, k20, u'alice').", 5s));
    } else {
      EXPECT_EQ(o.out, "");
      // The code is left open, sign included, because only the form of the message is fixed, not
      // the library's number.
      EXPECT_TRUE(matches(o.err, "Failed to connect, return code -?[0-9]+\n")) << o.err;
    }
    captured([&] { c.reset(); });
  }
  // The password never shows up in what the wrapper writes.
  auto c = makeClient(broker.address(), "wrapper_quiet", "alice", "s3 cret:x");
  const auto o = captured([&] {
    c->connect();
    c->publish("p", "x", 1, false);
    c.reset();
  });
  EXPECT_EQ((o.out + o.err).find("s3 cret"), std::string::npos);
}

// The user name alone decides whether credentials are sent: an empty password does not hold it
// back, whereas a password without a user name is dropped.
TEST(MqttClient, UserNameWithEmptyPasswordIsSent)
{
  Mosquitto broker;  // anonymous broker accepts any user name
  auto c = makeClient(broker.address(), "wrapper_user", "bob", "");
  captured([&] { EXPECT_TRUE(c->connect()); });
  EXPECT_TRUE(broker.wait_for_log("as wrapper_user (p2, c1, k20, u'bob').", 5s)) << broker.log();
  captured([&] { c.reset(); });
}

TEST(MqttClient, NoBrokerListening)
{
  // Starting a broker and letting it go yields a real address whose port was in use a moment ago.
  // The string is declared outside the block so that it outlives that broker.
  std::string address;
  {
    Mosquitto gone;
    address = gone.address();
  }  // stopped: nothing listens on that port now
  auto c = makeClient(address, "wrapper_none");
  auto o = captured([&] { EXPECT_FALSE(c->connect()); });
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(matches(o.err, "Failed to connect, return code -?[0-9]+\n")) << o.err;

  const auto start = std::chrono::steady_clock::now();
  o = captured([&] {
    c->publish("t", "a", 1, false);
    c->publish("t", "b", 1, false);
  });
  // Refused at once rather than after the 10 s delivery wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The repeat count with a whole-text match requires one line per call, ruling out both a silent
  // failure and a double report.
  EXPECT_TRUE(matches(o.err, "(Failed to publish message, return code -?[0-9]+\n){2}")) << o.err;

  // Destroying a client that never connected: one line, whichever the
  // library's disconnect reports (Paho 1.3.12 answers success here).
  o = captured([&] { c.reset(); });
  EXPECT_TRUE((o.out == "MQTT disconnected.\n" && o.err.empty()) ||
              (o.out.empty() && matches(o.err, "Failed to disconnect, return code -?[0-9]+\n")))
    << o.out << o.err;
}

TEST(MqttClient, ClientTheLibraryRefusesToCreate)
{
  // makeClient is not used because it expects silent construction. Here the constructor reports
  // the failure without throwing, so the caller gets an object whose connect() returns false.
  std::unique_ptr<MQTTClientWrapper> c;
  auto o =
    captured([&] { c = std::make_unique<MQTTClientWrapper>("bogus://127.0.0.1:1", "x", "", ""); });
  EXPECT_TRUE(matches(o.err, "Failed to create MQTT client, return code -?[0-9]+\n")) << o.err;
  // Three calls on the unusable client give two messages, and destroying it afterwards adds none.
  o = captured([&] {
    EXPECT_FALSE(c->connect());
    c->publish("t", "a", 1, false);
    c->disconnect();
  });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "MQTT client not initialized\nMQTT client not initialized\n");
  o = captured([&] { c.reset(); });
  EXPECT_EQ(o.out + o.err, "");
}

TEST(MqttClient, LostBrokerIsReportedAndNotReconnected)
{
  Mosquitto broker;
  auto c = makeClient(broker.address(), "wrapper_lost");
  captured([&] { ASSERT_TRUE(c->connect()); });
  broker.stop();
  broker.start();  // back on the same port: the wrapper does not reconnect
  MosquittoSub sub(broker, "lost/#");
  // The first publish may still be handed to the dead connection and fail while waiting, or be
  // refused outright, so either message is accepted. Three calls show that no later one recovers.
  const auto o = captured([&] {
    for (int i = 0; i < 3; ++i) {
      c->publish("lost/x", "p", 1, false);
    }
  });
  EXPECT_TRUE(matches(o.err,
                      "(Failed to (publish message|wait for completion), return code "
                      "-?[0-9]+\n){3}"))
    << o.err;
  // The first connection was made under this name, so a count of zero relies on the log starting
  // afresh with the restarted broker.
  EXPECT_EQ(broker.count_log("wrapper_lost"), 0u) << broker.log();
  EXPECT_EQ(sub.count(), 0u);
  captured([&] { c.reset(); });
}

// One QoS 1 publication lasts about the broker's round trip, not a fixed
// polling step of the client library.
TEST(MqttClient, PublicationEndsAtTheAcknowledgement)
{
  Mosquitto broker;
  MosquittoSub sub(broker, "ack/#");
  auto c = makeClient(broker.address(), "wrapper_ack");
  captured([&] { ASSERT_TRUE(c->connect()); });
  std::vector<double> ms;
  const auto o = captured([&] {
    for (int i = 0; i < 40; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      c->publish("ack/x", std::to_string(i), 1, false);
      ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  });
  EXPECT_EQ(o.out + o.err, "");
  std::sort(ms.begin(), ms.end());
  // About 1 ms on loopback; a wait in 100 ms steps is far above the bound.
  EXPECT_LT(ms[ms.size() / 2], 20.0);
  ASSERT_TRUE(sub.wait_for_messages(40, 10s));
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(sub.messages()[i].payload, std::to_string(i));
  }
  captured([&] { c.reset(); });
}

// A broker that takes the connection but never acknowledges a publication:
// the wait gives up after 10 s, and reports it.
TEST(MqttClient, UnacknowledgedPublicationEndsAfterTenSeconds)
{
  korvane_testing::SilentMqttBroker silent;
  auto c = makeClient(silent.address(), "wrapper_silent");
  captured([&] { ASSERT_TRUE(c->connect()); });
  const auto t0 = std::chrono::steady_clock::now();
  const auto o = captured([&] { c->publish("t", "x", 1, false); });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(silent.publishes(), 1u);
  EXPECT_GE(secs, 9.9);
  EXPECT_LT(secs, 12.0);
  EXPECT_EQ(o.out, "");
  // The library's time-out code, as without the early end.
  EXPECT_EQ(o.err, "Failed to wait for completion, return code -1\n");
  captured([&] { c.reset(); });
}

// The broker dies while the wrapper waits for its acknowledgement: the wait
// ends with the connection, not at the limit, and the next publication is
// refused.
TEST(MqttClient, BrokerGoneWhileWaitingEndsTheWait)
{
  Mosquitto broker;
  auto c = makeClient(broker.address(), "wrapper_gone");
  captured([&] { ASSERT_TRUE(c->connect()); });
  broker.pause();
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    broker.kill();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto o = captured([&] { c->publish("t", "x", 1, false); });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  killer.join();
  EXPECT_GE(secs, 0.25);
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(o.out, "");
  // MQTTCLIENT_DISCONNECTED, from the wait and then from the refused publication.
  EXPECT_EQ(o.err, "Failed to wait for completion, return code -3\n");
  o = captured([&] { c->publish("t", "y", 1, false); });
  EXPECT_EQ(o.err, "Failed to publish message, return code -3\n");
  captured([&] { c.reset(); });
}
