// Test helper: a real mosquitto broker on a loopback port, and a mosquitto_sub
// that collects what the broker delivers.
//
//   korvane_testing::Mosquitto broker;                      // anonymous clients
//   korvane_testing::Mosquitto secured({"alice", "s3cret"}); // only alice/s3cret
//   korvane_testing::MosquittoSub sub(broker, "vehicle/+/info");  // subscribed on return
//   ... point the program at broker.host() / broker.port() ...
//   ASSERT_TRUE(sub.wait_for_messages(3, std::chrono::seconds(5)));
//   auto msgs = sub.messages();   // topic, payload (raw bytes), qos, retained
//   broker.stop();  ...  broker.start();   // same port again ("broker back")
//   broker.pause();  broker.kill();         // frozen (no PUBACK), then gone at once
//
//   korvane_testing::RawMqttClient raw(broker.port(), "id");  // PUBLISH/PUBACK, no library
//   korvane_testing::SilentMqttBroker silent;  // accepts CONNECT, never acknowledges a PUBLISH
//
// Each broker gets its own temporary directory with its configuration (and
// password file), listens on 127.0.0.1 only, keeps no persistence and logs
// everything (log_type all) to its stderr, readable through log() and
// wait_for_log(); the log shows each client's connect flags, e.g.
// "New client connected from 127.0.0.1:41000 as cid (p2, c1, k20, u'alice')."
// The broker is stopped and its directory removed on destruction.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvane_testing/process.hpp"

namespace korvane_testing {

struct MosquittoOptions
{
  // Non-empty: anonymous clients are refused, only this user with this
  // password may connect (a password file made with mosquitto_passwd).
  std::string username;
  std::string password;
};

class Mosquitto
{
public:
  explicit Mosquitto(MosquittoOptions opts = {}) : opts_(std::move(opts))
  {
    char tmpl[] = "/tmp/korvane_mosquitto_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("Mosquitto: mkdtemp failed");
    }
    dir_ = tmpl;
    try {
      if (!opts_.username.empty()) {
        make_password_file();
      }
      // Another program may take the free port between our probe and the
      // broker's bind: try a few ports before giving up.
      for (int attempt = 0;; ++attempt) {
        port_ = free_port();
        write_config();
        if (launch()) {
          break;
        }
        if (attempt == 4) {
          throw std::runtime_error("Mosquitto: broker did not start:\n" + log());
        }
        history_ += proc_->text(Process::Stream::Err);
        proc_.reset();
      }
    } catch (...) {
      proc_.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      throw;
    }
  }

  Mosquitto(const Mosquitto &) = delete;
  Mosquitto & operator=(const Mosquitto &) = delete;

  ~Mosquitto()
  {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string address() const { return host() + ":" + std::to_string(port_); }
  const std::string & dir() const { return dir_; }
  const MosquittoOptions & options() const { return opts_; }

  bool running() { return proc_ && proc_->running(); }

  // Stops the broker (SIGTERM, then SIGKILL after 10 s). No-op when stopped.
  void stop()
  {
    if (!proc_) {
      return;
    }
    proc_->send_signal(SIGCONT);  // a paused broker would not see the SIGTERM
    // mosquitto 2.0 now and then misses a SIGTERM that comes soon after its
    // start: repeat it until the broker is gone.
    for (int i = 0; i < 200 && proc_->running(); ++i) {
      proc_->send_signal(SIGTERM);
      proc_->wait_for_exit(std::chrono::milliseconds(50));
    }
    if (proc_->running()) {
      proc_->send_signal(SIGKILL);
      proc_->wait_for_exit(std::chrono::seconds(10));
    }
    proc_->wait_for_output_end(std::chrono::seconds(2));
    history_ += proc_->text(Process::Stream::Err);
    proc_.reset();
  }

  // Freezes the broker (SIGSTOP): it reads and acknowledges nothing until
  // resume() or kill(). Returns once the kernel shows it stopped.
  void pause()
  {
    if (!proc_ || !proc_->send_signal(SIGSTOP)) {
      return;
    }
    const std::string stat = "/proc/" + std::to_string(proc_->pid()) + "/stat";
    for (int i = 0; i < 1000; ++i) {
      std::ifstream f(stat);
      std::string line;
      std::getline(f, line);
      const auto paren = line.rfind(')');
      if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'T') {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void resume()
  {
    if (proc_) {
      proc_->send_signal(SIGCONT);
    }
  }

  // Ends the broker at once (SIGKILL), as a crash would: the kernel closes its
  // connections. start() brings it back on the same port.
  void kill()
  {
    if (!proc_) {
      return;
    }
    proc_->send_signal(SIGKILL);
    proc_->wait_for_exit(std::chrono::seconds(10));
    proc_->wait_for_output_end(std::chrono::seconds(2));
    history_ += proc_->text(Process::Stream::Err);
    proc_.reset();
  }

  // Starts the broker again on the same port, after stop(). Returns once it
  // accepts connections; throws when it cannot.
  void start()
  {
    if (proc_) {
      return;
    }
    // The old listening socket may linger briefly; mosquitto sets
    // SO_REUSEADDR, so a few retries are only for an unusually slow kernel.
    for (int attempt = 0;; ++attempt) {
      if (launch()) {
        return;
      }
      history_ += proc_->text(Process::Stream::Err);
      proc_.reset();
      if (attempt == 9) {
        throw std::runtime_error("Mosquitto: broker did not restart on port " +
                                 std::to_string(port_) + ":\n" + history_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The broker's log: every earlier run, then the current one.
  std::string log() const
  {
    return history_ + (proc_ ? proc_->text(Process::Stream::Err) : std::string());
  }

  // Lines of the current run's log so far.
  std::vector<std::string> log_lines() const
  {
    return proc_ ? proc_->lines(Process::Stream::Err) : std::vector<std::string>{};
  }

  std::size_t count_log(std::string_view needle) const
  {
    return proc_ ? proc_->count_lines(needle, Process::Stream::Err) : 0;
  }

  // Waits for a line of the current run's log, at index >= from_line, that
  // contains `needle`; returns its index.
  std::optional<std::size_t> wait_for_log(std::string_view needle,
                                          std::chrono::milliseconds timeout,
                                          std::size_t from_line = 0)
  {
    if (!proc_) {
      return std::nullopt;
    }
    return proc_->wait_for_line(needle, timeout, Process::Stream::Err, from_line);
  }

private:
  static int free_port()
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      throw std::runtime_error("Mosquitto: socket failed");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("Mosquitto: cannot find a free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  static bool accepts_connections(int port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void make_password_file()
  {
    Process p({"mosquitto_passwd", "-c", "-b", dir_ + "/passwd", opts_.username, opts_.password});
    const auto st = p.wait_for_exit(std::chrono::seconds(20));
    p.wait_for_output_end(std::chrono::seconds(2));
    if (!st || !st->exited() || st->code() != 0) {
      throw std::runtime_error("Mosquitto: mosquitto_passwd failed: " + p.text());
    }
  }

  void write_config()
  {
    std::ofstream f(dir_ + "/mosquitto.conf");
    f << "listener " << port_ << " 127.0.0.1\n"
      << "persistence false\n"
      << "log_dest stderr\n"
      << "log_type all\n"
      << "log_timestamp false\n"
      << "connection_messages true\n";
    if (opts_.username.empty()) {
      f << "allow_anonymous true\n";
    } else {
      f << "allow_anonymous false\n"
        << "password_file " << dir_ << "/passwd\n";
    }
    // As root mosquitto would switch to the "mosquitto" user, which cannot
    // read our temporary directory.
    if (::geteuid() == 0) {
      f << "user root\n";
    }
    if (!f.flush()) {
      throw std::runtime_error("Mosquitto: cannot write " + dir_ + "/mosquitto.conf");
    }
  }

  // Starts the broker process; true once it accepts connections.
  bool launch()
  {
    proc_ = std::make_unique<Process>(
      std::vector<std::string>{"mosquitto", "-c", dir_ + "/mosquitto.conf"});
    if (!proc_->wait_for_line(" running", std::chrono::seconds(10), Process::Stream::Err)) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(port_)) {
      if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  MosquittoOptions opts_;
  std::string dir_;
  int port_ = 0;
  std::string history_;
  std::unique_ptr<Process> proc_;
};

// One message as mosquitto_sub received it.
struct MqttMessage
{
  std::string topic;
  std::string payload;  // raw bytes, zero bytes included
  int qos = 0;
  bool retained = false;
};

struct MosquittoSubOptions
{
  int qos = 1;  // subscription QoS: delivery QoS is the lower of this and the publisher's
  std::string username;
  std::string password;
};

// mosquitto_sub on one topic filter of `broker`. The constructor returns once
// the broker has acknowledged the subscription (throws after 10 s). When the
// broker is stopped and started again, mosquitto_sub reconnects and
// subscribes again by itself (wait_subscribed() waits for that).
class MosquittoSub
{
public:
  MosquittoSub(Mosquitto & broker, std::string topic, MosquittoSubOptions opts = {})
    : broker_(broker), topic_(std::move(topic)), id_(make_id())
  {
    std::vector<std::string> argv = {"mosquitto_sub", "-h", broker.host(), "-p",
                                     std::to_string(broker.port()), "-i", id_, "-q",
                                     std::to_string(opts.qos), "-t", topic_,
                                     // retained, qos, length, hex payload, topic (last: it may
                                     // hold blanks)
                                     "-F", "%r %q %l %x %t"};
    if (!opts.username.empty()) {
      argv.insert(argv.end(), {"-u", opts.username, "-P", opts.password});
    }
    const std::size_t from = broker.log_lines().size();
    proc_ = std::make_unique<Process>(std::move(argv));
    if (!wait_subscribed(std::chrono::seconds(10), from)) {
      throw std::runtime_error("MosquittoSub: no subscription of " + id_ + " to " + topic_ +
                               "\nmosquitto_sub: " + proc_->text() + "\nbroker:\n" + broker.log());
    }
  }

  MosquittoSub(const MosquittoSub &) = delete;
  MosquittoSub & operator=(const MosquittoSub &) = delete;

  const std::string & client_id() const { return id_; }

  // Waits until the broker's current run shows this client's subscription
  // acknowledged in a log line at index >= from_line.
  bool wait_subscribed(std::chrono::milliseconds timeout, std::size_t from_line = 0)
  {
    return broker_.wait_for_log("Sending SUBACK to " + id_, timeout, from_line).has_value();
  }

  // The raw output lines of mosquitto_sub.
  std::vector<std::string> lines() const { return proc_->lines(Process::Stream::Out); }

  std::vector<MqttMessage> messages() const
  {
    std::vector<MqttMessage> r;
    for (const auto & l : lines()) {
      if (auto m = parse(l)) {
        r.push_back(std::move(*m));
      }
    }
    return r;
  }

  std::size_t count() const { return lines().size(); }

  // Waits until at least n messages have arrived in total.
  bool wait_for_messages(std::size_t n, std::chrono::milliseconds timeout)
  {
    if (n == 0) {
      return true;
    }
    return proc_->wait_for_line("", timeout, Process::Stream::Out, n - 1).has_value();
  }

  // Waits for a message, at index >= from, that satisfies pred; returns its
  // index in messages().
  std::optional<std::size_t> wait_for(const std::function<bool(const MqttMessage &)> & pred,
                                      std::chrono::milliseconds timeout, std::size_t from = 0)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !proc_->wait_for_line("", left, Process::Stream::Out, i)) {
        return std::nullopt;
      }
      const auto ls = lines();
      if (auto m = parse(ls[i]); m && pred(*m)) {
        return i;
      }
    }
  }

  Process & process() { return *proc_; }

private:
  static std::string make_id()
  {
    static std::atomic<int> n{0};
    return "ksub_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  }

  static int hex_digit(char c)
  {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  }

  static std::optional<MqttMessage> parse(const std::string & line)
  {
    // "<retained> <qos> <length> <hex> <topic>"; hex is empty for an empty payload.
    std::size_t p1 = line.find(' ');
    std::size_t p2 = p1 == std::string::npos ? p1 : line.find(' ', p1 + 1);
    std::size_t p3 = p2 == std::string::npos ? p2 : line.find(' ', p2 + 1);
    std::size_t p4 = p3 == std::string::npos ? p3 : line.find(' ', p3 + 1);
    if (p4 == std::string::npos) {
      return std::nullopt;
    }
    MqttMessage m;
    m.retained = line.substr(0, p1) == "1";
    m.qos = std::atoi(line.substr(p1 + 1, p2 - p1 - 1).c_str());
    const std::string hex = line.substr(p3 + 1, p4 - p3 - 1);
    if (hex.size() % 2 != 0) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hex_digit(hex[i]);
      const int lo = hex_digit(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      m.payload.push_back(static_cast<char>(hi * 16 + lo));
    }
    m.topic = line.substr(p4 + 1);
    return m;
  }

  Mosquitto & broker_;
  std::string topic_;
  std::string id_;
  std::unique_ptr<Process> proc_;
};

// MQTT 3.1.1 packets spoken over a plain socket, for peers that must not be a
// real client library: a baseline round trip, and a broker that stays silent.
namespace mqtt_wire {

inline std::string remaining_length(std::size_t n)
{
  std::string r;
  do {
    uint8_t b = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n > 0) {
      b |= 0x80;
    }
    r.push_back(static_cast<char>(b));
  } while (n > 0);
  return r;
}

inline std::string u16(std::size_t v)
{
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string packet(uint8_t first_byte, const std::string & body)
{
  return std::string(1, static_cast<char>(first_byte)) + remaining_length(body.size()) + body;
}

// CONNECT with a clean session and no credentials.
inline std::string connect(const std::string & client_id, int keep_alive_s)
{
  const std::string body = u16(4) + "MQTT" + std::string("\x04\x02", 2) +
                           u16(static_cast<std::size_t>(keep_alive_s)) + u16(client_id.size()) +
                           client_id;
  return packet(0x10, body);
}

inline std::string publish_qos1(const std::string & topic, const std::string & payload,
                                uint16_t packet_id)
{
  return packet(0x32, u16(topic.size()) + topic + u16(packet_id) + payload);
}

// Splits whole packets off the front of `buffer`: their first byte and body.
inline std::vector<std::pair<uint8_t, std::string>> take_packets(std::string & buffer)
{
  std::vector<std::pair<uint8_t, std::string>> out;
  for (;;) {
    std::size_t length = 0;
    std::size_t at = 1;
    int shift = 0;
    bool complete = false;
    while (at < buffer.size() && at <= 4) {
      const auto b = static_cast<uint8_t>(buffer[at++]);
      length |= static_cast<std::size_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete || buffer.size() < at + length) {
      return out;
    }
    out.emplace_back(static_cast<uint8_t>(buffer[0]), buffer.substr(at, length));
    buffer.erase(0, at + length);
  }
}

inline bool write_all(int fd, const std::string & data)
{
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace mqtt_wire

// A bare MQTT client on a blocking loopback socket: the broker's own round
// trip, with no client library in between.
//   RawMqttClient raw(broker.port(), "baseline");
//   raw.publish_qos1("t", "x");   // returns once the PUBACK is in
class RawMqttClient
{
public:
  RawMqttClient(int port, const std::string & client_id)
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int one = 1;
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !mqtt_wire::write_all(fd_, mqtt_wire::connect(client_id, 20)) ||
        !expect(0x20, [](const std::string & body) { return body.size() == 2 && body[1] == 0; })) {
      close_fd();
      throw std::runtime_error("RawMqttClient: no connection to 127.0.0.1:" + std::to_string(port));
    }
  }
  RawMqttClient(const RawMqttClient &) = delete;
  RawMqttClient & operator=(const RawMqttClient &) = delete;
  ~RawMqttClient()
  {
    if (fd_ >= 0) {
      mqtt_wire::write_all(fd_, mqtt_wire::packet(0xE0, ""));
    }
    close_fd();
  }

  bool publish_qos1(const std::string & topic, const std::string & payload)
  {
    next_id_ = static_cast<uint16_t>(next_id_ % 65535 + 1);
    const std::string id = mqtt_wire::u16(next_id_);
    return mqtt_wire::write_all(fd_, mqtt_wire::publish_qos1(topic, payload, next_id_)) &&
           expect(0x40, [&](const std::string & body) { return body == id; });
  }

private:
  // Reads until a packet of type `first_byte` whose body passes `ok` arrives.
  template <typename Pred>
  bool expect(uint8_t first_byte, Pred ok)
  {
    char chunk[512];
    for (;;) {
      for (const auto & [type, body] : mqtt_wire::take_packets(buffer_)) {
        if (type == first_byte && ok(body)) {
          return true;
        }
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_fd()
  {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  int fd_ = -1;
  uint16_t next_id_ = 0;
  std::string buffer_;
};

// A loopback MQTT peer that accepts every CONNECT (CONNACK, accepted) and then
// stays silent: no PUBACK, no PINGRESP. It records when each PUBLISH arrived.
// drop_clients() closes the connections, as a broker that goes away would.
class SilentMqttBroker
{
public:
  using Clock = std::chrono::steady_clock;

  SilentMqttBroker()
  {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      if (listen_fd_ >= 0) {
        ::close(listen_fd_);
      }
      throw std::runtime_error("SilentMqttBroker: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  SilentMqttBroker(const SilentMqttBroker &) = delete;
  SilentMqttBroker & operator=(const SilentMqttBroker &) = delete;
  ~SilentMqttBroker()
  {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    poke();
    thread_.join();
    for (const auto & c : clients_) {
      ::close(c.fd);
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string address() const { return host() + ":" + std::to_string(port_); }

  // Arrival time of the n-th PUBLISH (1-based), waiting up to `timeout`.
  std::optional<Clock::time_point> wait_for_publish(std::size_t n,
                                                    std::chrono::milliseconds timeout)
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return publishes_.size() >= n; })) {
      return std::nullopt;
    }
    return publishes_[n - 1];
  }

  std::size_t publishes() const
  {
    std::lock_guard<std::mutex> lk(mu_);
    return publishes_.size();
  }

  void drop_clients()
  {
    {
      std::lock_guard<std::mutex> lk(mu_);
      drop_ = true;
    }
    poke();
  }

private:
  struct Client
  {
    int fd;
    std::string buffer;
  };

  void poke() { [[maybe_unused]] const auto n = ::write(wake_[1], "x", 1); }

  void run()
  {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const auto & c : clients_) {
        fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        return;
      }
      if (fds[0].revents != 0) {
        char b[64];
        [[maybe_unused]] const auto n = ::read(wake_[0], b, sizeof b);
        std::lock_guard<std::mutex> lk(mu_);
        if (quit_) {
          return;
        }
        if (drop_) {
          drop_ = false;
          for (const auto & c : clients_) {
            ::close(c.fd);
          }
          clients_.clear();
          continue;
        }
      }
      if (fds[1].revents != 0) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients_.push_back({fd, {}});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
          serve(fds[i].fd);
        }
      }
    }
  }

  // Reads what one client sent; answers CONNECT only; closes on end of stream.
  void serve(int fd)
  {
    auto it =
      std::find_if(clients_.begin(), clients_.end(), [fd](const Client & c) { return c.fd == fd; });
    if (it == clients_.end()) {
      return;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd);
      clients_.erase(it);
      return;
    }
    it->buffer.append(chunk, static_cast<std::size_t>(n));
    for (const auto & p : mqtt_wire::take_packets(it->buffer)) {
      const uint8_t type = p.first >> 4;
      if (type == 1) {
        mqtt_wire::write_all(fd, std::string("\x20\x02\x00\x00", 4));
      } else if (type == 3) {
        std::lock_guard<std::mutex> lk(mu_);
        publishes_.push_back(Clock::now());
        cv_.notify_all();
      }
    }
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<Client> clients_;  // the broker thread's alone
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> publishes_;
  bool quit_ = false;
  bool drop_ = false;
  std::thread thread_;
};

}  // namespace korvane_testing
