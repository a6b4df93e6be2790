// Stopping the program while its worker is blocked in the broker connection
// or in the wait for a delivery, and a broker that goes away during that wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "korvane_testing/mosquitto.hpp"
#include "program_fixture.hpp"

namespace pub_gps_test {
namespace {

// A loopback port that takes the TCP connection and then never answers, so
// that the client waits for its connection acknowledgement.
class SilentBroker
{
public:
  SilentBroker()
  {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      throw std::runtime_error("SilentBroker: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  SilentBroker(const SilentBroker &) = delete;
  SilentBroker & operator=(const SilentBroker &) = delete;
  ~SilentBroker()
  {
    if (conn_fd_ >= 0) {
      ::close(conn_fd_);
    }
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // Accepts one client and reads its first packet: the MQTT CONNECT.
  std::string accept_connect(std::chrono::milliseconds timeout)
  {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
      return {};
    }
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string packet;
    char buf[256];
    pollfd cfd{conn_fd_, POLLIN, 0};
    // Fixed header byte, one length byte (short packets), then the rest.
    while (packet.size() < 2 || packet.size() < 2u + static_cast<unsigned char>(packet[1])) {
      if (::poll(&cfd, 1, static_cast<int>(timeout.count())) != 1) {
        break;
      }
      const ssize_t n = ::read(conn_fd_, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      packet.append(buf, static_cast<std::size_t>(n));
    }
    return packet;
  }

private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
};

TEST(PubGpsStop, SigintWhileTheWorkerWaitsForTheBroker)
{
  SilentBroker silent;
  WorkDir dir;
  dir.write_config(config_text("127.0.0.1", silent.port(), "", "", "t"));
  FixSource fixes;
  auto p = start_program(dir);

  // MQTT 3.1.1 CONNECT: clean session, keep-alive 20 s, the fixed client id,
  // and an empty user name and password (the flags are set all the same).
  const std::string client_id = "TAVRINE_CLIENT_PUB_GPS";
  const std::string expected = std::string("\x10\x26\x00\x04MQTT\x04\xc2\x00\x14\x00\x16", 14) +
                               client_id + std::string("\x00\x00\x00\x00", 4);
  EXPECT_EQ(silent.accept_connect(20s), expected);
  // The node is spinning while the worker is still inside its connection attempt.
  ASSERT_TRUE(fixes.wait_for_subscriber(20s)) << p->text();
  ASSERT_TRUE(p->running());
  EXPECT_EQ(p->count_lines("Failed to connect"), 0u);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->send_signal(SIGINT));
  // The worker gives up at the client library's 30 s connect timeout, and
  // the program ends only after that.
  const auto st = p->wait_for_exit(60s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(st) << "still running 60 s after SIGINT\n" << p->text();
  std::printf("exit %.1f s after SIGINT\n", secs);
  EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << p->text();
  ASSERT_TRUE(p->wait_for_output_end(5s));
  EXPECT_EQ(p->count_lines("Failed to connect, rc=", kt::Process::Stream::Err), 1u) << p->text();
}

// The broker takes the connection and the first publication but never
// acknowledges it: the worker's wait ends after 10 s, and a stop request made
// during the wait is seen right after it.
TEST(PubGpsStop, SigintWhileTheWorkerWaitsForAnAcknowledgement)
{
  kt::SilentMqttBroker silent;
  WorkDir dir;
  dir.write_config(config_text(silent.host(), silent.port(), "", "", "t"));
  auto p = start_program(dir);
  const auto published = silent.wait_for_publish(1, 20s);
  ASSERT_TRUE(published) << p->text();
  ASSERT_TRUE(p->wait_for_line("pub_gps_node", 20s)) << p->text();
  ASSERT_TRUE(p->send_signal(SIGINT));
  const auto st = p->wait_for_exit(60s);
  const double secs =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - *published).count();
  ASSERT_TRUE(st) << "still running 60 s after SIGINT\n" << p->text();
  std::printf("exit %.1f s after the unacknowledged publication\n", secs);
  EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << p->text();
  // 10 s of wait and the 200 ms pause; without the limit the next
  // publication would block until the keep-alive gave up (20 s and more).
  EXPECT_GE(secs, 9.9);
  EXPECT_LT(secs, 16.0);
  EXPECT_EQ(silent.publishes(), 1u);
  EXPECT_EQ(p->count_lines("failed", kt::Process::Stream::Err), 0u) << p->text();
}

// The connection drops while the worker waits for its acknowledgement: the
// wait ends with it, and the next cycle reports the refused publication.
TEST(PubGpsStop, ConnectionLostWhileWaitingEndsTheWait)
{
  kt::SilentMqttBroker silent;
  WorkDir dir;
  dir.write_config(config_text(silent.host(), silent.port(), "", "", "t"));
  auto p = start_program(dir);
  ASSERT_TRUE(silent.wait_for_publish(1, 20s)) << p->text();
  const auto dropped = std::chrono::steady_clock::now();
  silent.drop_clients();
  const std::string failed = "[MQTT] publish failed, rc=";
  ASSERT_TRUE(p->wait_for_line(failed, 20s, kt::Process::Stream::Err)) << p->text();
  const double secs =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  EXPECT_LT(secs, 5.0);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(silent.publishes(), 1u);
  ASSERT_TRUE(p->send_signal(SIGINT));
  const auto st = p->wait_for_exit(20s);
  ASSERT_TRUE(st) << p->text();
  EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << p->text();
}

}  // namespace
}  // namespace pub_gps_test

int main(int argc, char ** argv) { return pub_gps_test::run_tests(argc, argv); }
