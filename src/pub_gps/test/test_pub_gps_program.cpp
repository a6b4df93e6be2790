// The program as a process, against a real broker on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "program_fixture.hpp"

namespace pub_gps_test {
namespace {

constexpr auto kStart = 20s;  // program start, DDS discovery, first message
const char kTopic[] = "fleet/veh 7/gps";
const Position kZeros{"0.0", "0.0000000", "0.0000000", 0, 0};

std::vector<Position> positions(const kt::MosquittoSub & sub, std::size_t from = 0)
{
  std::vector<Position> r;
  const auto msgs = sub.messages();
  for (std::size_t i = from; i < msgs.size(); ++i) {
    auto p = parse_position(msgs[i].payload);
    EXPECT_TRUE(p) << "not a position JSON: " << msgs[i].payload;
    if (p) {
      r.push_back(*p);
    }
  }
  return r;
}

// Waits for a message, at index >= from, carrying `fix`; returns its index.
std::optional<std::size_t> wait_for_fix(kt::MosquittoSub & sub, const Position & fix,
                                        std::size_t from = 0)
{
  return sub.wait_for(
    [&](const kt::MqttMessage & m) {
      const auto p = parse_position(m.payload);
      return p && p->same_fix(fix);
    },
    10s, from);
}

void expect_exit_zero_on_sigint(kt::Process & p)
{
  ASSERT_TRUE(p.send_signal(SIGINT));
  const auto st = p.wait_for_exit(20s);
  ASSERT_TRUE(st) << "still running after SIGINT\n" << p.text();
  EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << p.text();
}

TEST(PubGpsProgram, BadConfigurationExitsWith255)
{
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string directory = "/";  // stands for: config.json is a directory
  const struct
  {
    const char * name;
    std::optional<std::string> config;  // nullopt: no config.json at all
    const char * error;
  } cases[] = {
    {"absent", std::nullopt, "[config] open config.json failed"},
    {"cut short", "{\"mqtt\": {\"external_net_address\": \"127.0.0.1\",",
     "[config] parse json failed"},
    {"port as string",
     "{\"mqtt\": {\"external_net_address\": \"127.0.0.1\", \"external_net_port\": \"1883\"}}",
     "[config] "},
    {"port out of range",
     "{\"mqtt\": {\"external_net_address\": \"127.0.0.1\", \"external_net_port\": 70000}}",
     "[config] mqtt.external_net_port "},
    {"nested too deep", too_deep, "[config] parse json failed: "},
    {"a directory", directory, "[config] read config.json failed: "},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    if (c.config == directory) {
      std::filesystem::create_directory(dir.path() + "/config.json");
    } else if (c.config) {
      dir.write_config(*c.config);
    }
    auto p = start_program(dir);
    const auto st = p->wait_for_exit(kStart);
    ASSERT_TRUE(st) << p->text();
    ASSERT_TRUE(p->wait_for_output_end(5s));
    EXPECT_TRUE(st->exited() && st->code() == 255) << st->describe();
    // Nothing else was started: one line on stderr, nothing on stdout.
    const auto err = p->lines(kt::Process::Stream::Err);
    ASSERT_EQ(err.size(), 1u) << p->text();
    EXPECT_EQ(err[0].rfind(c.error, 0), 0u) << err[0];
    EXPECT_EQ(p->text(kt::Process::Stream::Out), "");
  }
}

TEST(PubGpsProgram, ReportsTheLatestFixAboutFiveTimesASecond)
{
  kt::Mosquitto broker({"gps", "s3cr:et"});
  kt::MosquittoSub sub(broker, kTopic, {1, "gps", "s3cr:et"});
  WorkDir dir;
  dir.write_config(config_text("127.0.0.1", broker.port(), "gps", "s3cr:et", kTopic));
  FixSource fixes;

  const int64_t started = now_ms();
  auto p = start_program(dir);
  // Client id, protocol 3.1.1, clean session, keep-alive 20 s, the user name.
  ASSERT_TRUE(broker.wait_for_log("as TAVRINE_CLIENT_PUB_GPS (p2, c1, k20, u'gps')", kStart))
    << broker.log() << p->text();

  // The worker does not wait for ROS or a fix: zeros first, QoS 1, not retained.
  ASSERT_TRUE(sub.wait_for_messages(1, kStart)) << p->text();
  {
    const auto first = sub.messages().front();
    EXPECT_EQ(first.topic, kTopic);
    EXPECT_EQ(first.qos, 1);
    EXPECT_FALSE(first.retained);
    const auto pos = parse_position(first.payload);
    ASSERT_TRUE(pos) << first.payload;
    EXPECT_TRUE(pos->same_fix(kZeros)) << first.payload;
    EXPECT_GE(pos->timestamp, started);
    EXPECT_LE(pos->timestamp, now_ms());
  }

  ASSERT_TRUE(fixes.wait_for_subscriber(kStart)) << p->text();
  const struct
  {
    korvane_interfaces::msg::Rtk fix;
    Position sent;
  } steps[] = {
    {make_fix(30.52876543, 114.35712348, 87.3f, 4), {"87.3", "30.5287654", "114.3571235", 3, 0}},
    {make_fix(-33.86880001, -0.5, 359.96f, 5), {"360.0", "-33.8688000", "-0.5000000", 2, 0}},
    {make_fix(1e300, -2.5e299, -0.04f, -3),
     {"-0.0", fixed_text(1e300, 7), fixed_text(-2.5e299, 7), -3, 0}},
  };
  std::size_t at = 0;
  for (const auto & step : steps) {
    SCOPED_TRACE(step.sent.lat);
    fixes.publish(step.fix);
    const auto i = wait_for_fix(sub, step.sent, at);
    ASSERT_TRUE(i) << p->text();
    at = *i;
  }
  // The worked example is 92 bytes with a 13-digit time.
  for (const auto & m : sub.messages()) {
    if (m.payload.find("\"lat\":\"30.5287654\"") != std::string::npos) {
      EXPECT_EQ(m.payload.size(), 92u) << m.payload;
      break;
    }
  }

  // Without new fixes the last one is sent again, each time freshly stamped.
  constexpr std::size_t kRepeats = 16;
  ASSERT_TRUE(sub.wait_for_messages(at + kRepeats, 20s));
  const auto all = positions(sub);
  const auto last = std::vector<Position>(all.begin() + static_cast<long>(at), all.end());
  for (const auto & pos : last) {
    EXPECT_TRUE(pos.same_fix(steps[2].sent)) << pos.lat;
  }
  // Every payload is one whole fix, never a mix of two.
  for (const auto & pos : all) {
    bool known = pos.same_fix(kZeros);
    for (const auto & step : steps) {
      known = known || pos.same_fix(step.sent);
    }
    EXPECT_TRUE(known) << pos.course << " " << pos.lat << " " << pos.lng << " " << pos.mode;
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The worker pauses 200 ms between publications.
    EXPECT_GE(all[i].timestamp - all[i - 1].timestamp, 150) << "message " << i;
  }
  // The cycle is the 200 ms pause plus a publication that ends at the
  // acknowledgement: just under five a second.
  std::vector<int64_t> gaps;
  for (std::size_t i = 1; i < last.size(); ++i) {
    gaps.push_back(last[i].timestamp - last[i - 1].timestamp);
  }
  std::sort(gaps.begin(), gaps.end());
  const double rate = 1000.0 / static_cast<double>(gaps[gaps.size() / 2]);
  EXPECT_GE(rate, 4.7);
  EXPECT_LE(rate, 5.0);

  // Progress report: the topic, the payload, and an empty line after it.
  const auto out = p->lines(kt::Process::Stream::Out);
  const std::string report = std::string("[MQTT] Published to topic: ") + kTopic;
  std::size_t reports = 0;
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] == report) {
      ++reports;
      EXPECT_EQ(out[i + 1].rfind("        msg: {\"course\":", 0), 0u) << out[i + 1];
      EXPECT_EQ(out[i + 2], "");
    }
  }
  EXPECT_GE(reports, all.size() - 2);
  EXPECT_EQ(p->count_lines("failed", kt::Process::Stream::Err), 0u) << p->text();

  expect_exit_zero_on_sigint(*p);
  // The worker said goodbye rather than dropping the connection.
  EXPECT_TRUE(broker.wait_for_log("Client TAVRINE_CLIENT_PUB_GPS disconnected", 5s))
    << broker.log();
}

TEST(PubGpsProgram, BrokerGoneMidRunIsReportedWithoutReconnecting)
{
  kt::Mosquitto broker;
  kt::MosquittoSub sub(broker, kTopic);
  WorkDir dir;
  dir.write_config(config_text("127.0.0.1", broker.port(), "", "", kTopic));
  auto p = start_program(dir);
  ASSERT_TRUE(sub.wait_for_messages(2, kStart)) << p->text();

  broker.stop();
  const std::string failed = "[MQTT] publish failed, rc=";
  ASSERT_TRUE(p->wait_for_line(failed, 20s, kt::Process::Stream::Err)) << p->text();
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n0 = p->count_lines(failed, kt::Process::Stream::Err);

  // Back on the same port: the program must not come back to it.
  broker.start();
  ASSERT_TRUE(wait_for_count(*p, failed, n0 + 10, 20s, kt::Process::Stream::Err)) << p->text();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t n1 = p->count_lines(failed, kt::Process::Stream::Err);
  std::printf("%zu failure lines in %.2f s (%.2f per second)\n", n1 - n0, secs,
              static_cast<double>(n1 - n0) / secs);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(broker.count_log("TAVRINE_CLIENT_PUB_GPS"), 0u) << broker.log();
  EXPECT_EQ(p->count_lines("Failed to connect", kt::Process::Stream::Err), 0u);
  // Each failure line is a whole line with the library's return code.
  for (const auto & l : p->lines(kt::Process::Stream::Err)) {
    if (l.rfind(failed, 0) == 0) {
      EXPECT_NE(l.size(), failed.size()) << l;
    }
  }
  // Roughly one every 200 ms: neither a tight loop nor a long wait each time.
  EXPECT_GT(secs, 10 * 0.15);

  expect_exit_zero_on_sigint(*p);
}

// A port on 127.0.0.1 where nothing listens (refused at once).
int refused_port()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PubGpsProgram, WithoutBrokerTheNodeKeepsRunning)
{
  const std::string cases[] = {
    "{\"vid\": 7}",  // no `mqtt` at all: the address reads ":0"
    config_text("127.0.0.1", refused_port(), "", "", kTopic),
  };
  for (const auto & config : cases) {
    SCOPED_TRACE(config);
    WorkDir dir;
    dir.write_config(config);
    FixSource fixes;
    auto p = start_program(dir);
    ASSERT_TRUE(p->wait_for_line("Failed to connect, rc=", kStart, kt::Process::Stream::Err))
      << p->text();
    // The ROS side is unaffected: the node is up and takes fixes.
    ASSERT_TRUE(fixes.wait_for_subscriber(kStart)) << p->text();
    fixes.publish(make_fix(1.0, 2.0, 3.0f, 4));
    EXPECT_TRUE(p->wait_for_line("pub_gps_node 节点已启动.", 5s)) << p->text();
    EXPECT_TRUE(p->running());
    expect_exit_zero_on_sigint(*p);
    EXPECT_EQ(p->count_lines("[MQTT]"), 0u) << p->text();
    EXPECT_EQ(p->count_lines("Failed to connect, rc="), 1u) << p->text();
  }
}

}  // namespace
}  // namespace pub_gps_test

int main(int argc, char ** argv) { return pub_gps_test::run_tests(argc, argv); }
