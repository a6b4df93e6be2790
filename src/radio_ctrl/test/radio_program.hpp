// Runs the radio receiver program as a child process: its own configuration
// through AMENT_PREFIX_PATH, a pseudo-terminal as its serial port, and a
// test node on can_data / radio_mc_ctrl.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

namespace radio_test {

using korvane_interfaces::msg::CanFrame;
using korvane_interfaces::msg::McCtrl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string describe(const McCtrl & m)
{
  std::ostringstream s;
  // brake and gear are uint8_t, which a stream would print as raw characters; the int casts make
  // them show as numbers.
  s << "{brake " << int(m.brake) << ", gear " << int(m.gear) << ", rpm " << m.rpm << ", angle "
    << m.angle << ", angle_speed " << m.angle_speed << ", sweep " << m.sweep << "}";
  return s.str();
}

// Arguments follow the order that describe() prints; the two uint8_t values come first, so
// swapping brake and gear still compiles.
inline McCtrl command(uint8_t brake, uint8_t gear, uint16_t rpm, float angle, uint16_t speed,
                      bool sweep)
{
  McCtrl m;
  m.brake = brake;
  m.gear = gear;
  m.rpm = rpm;
  m.angle = angle;
  m.angle_speed = speed;
  m.sweep = sweep;
  return m;
}

// A pseudo-terminal whose slave is the program's serial port.
class Pty
{
public:
  Pty()
  {
    char name[128];
    // openpty fills in both descriptors and the slave's path; the null arguments leave terminal
    // settings and window size at their defaults. If it fails, the destructor does not run, and
    // there is nothing to close.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    name_ = name;
  }
  ~Pty()
  {
    ::close(master_);
    ::close(slave_);
  }
  // A copy would close the same two descriptors a second time.
  Pty(const Pty &) = delete;
  Pty & operator=(const Pty &) = delete;

  const std::string & name() const { return name_; }
  template <typename Bytes>
  void send(const Bytes & b) const
  {
    // off counts bytes, so the elements of b must be one byte wide. A short write continues where
    // it stopped, and an empty container writes nothing.
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(master_, b.data() + off, b.size() - off);
      if (n <= 0) {
        throw std::runtime_error("write to pty failed");
      }
      off += static_cast<std::size_t>(n);
    }
  }

private:
  int master_ = -1, slave_ = -1;  // the slave stays open so the line never hangs up
  std::string name_;
};

// A temporary install prefix holding radio_ctrl's resource marker and,
// unless `config` is empty, its config/config.json.
class ConfigPrefix
{
public:
  explicit ConfigPrefix(const std::optional<std::string> & config)
  {
    std::string tmpl = (fs::temp_directory_path() / "radio_ctrl_test_XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so root_ can only be set afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = tmpl;
    fs::create_directories(root_ / "share/ament_index/resource_index/packages");
    // The package lookup in load_config() searches for this marker, whose presence alone counts.
    // Without it the lookup throws before any config path is formed.
    std::ofstream(root_ / "share/ament_index/resource_index/packages/radio_ctrl").flush();
    fs::create_directories(root_ / "share/radio_ctrl/config");
    // No value means no file, so opening it fails; an empty string still creates the file, and
    // parsing it fails instead. The temporary stream closes at the end of the statement, so the
    // text is on disk before a program starts.
    if (config) {
      std::ofstream(config_path()) << *config;
    }
  }
  ~ConfigPrefix()
  {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(root_, ec);
  }
  ConfigPrefix(const ConfigPrefix &) = delete;
  ConfigPrefix & operator=(const ConfigPrefix &) = delete;

  std::string root() const { return root_.string(); }
  std::string config_path() const
  {
    return (root_ / "share/radio_ctrl/config/config.json").string();
  }

private:
  fs::path root_;
};

// AMENT_PREFIX_PATH of this process without any prefix that holds radio_ctrl.
inline std::string prefixes_without_radio_ctrl()
{
  const char * env = std::getenv("AMENT_PREFIX_PATH");
  std::string in = env ? env : "", out;
  std::stringstream ss(in);
  std::string p;
  while (std::getline(ss, p, ':')) {
    // Dropping these prefixes keeps an installed radio_ctrl from supplying its own config. With
    // "/a::/b" and the marker under /b, the result is "/a".
    if (p.empty() ||
        fs::exists(fs::path(p) / "share/ament_index/resource_index/packages/radio_ctrl")) {
      continue;
    }
    out += (out.empty() ? "" : ":") + p;
  }
  return out;
}

inline std::unique_ptr<korvane_testing::Process> start_program(
  const std::string & ament_prefix_path)
{
  // With stream buffering off, the child's log lines can be read as soon as they are written.
  return std::make_unique<korvane_testing::Process>(
    std::vector<std::string>{RADIO_CTRL_PROGRAM},
    korvane_testing::Process::Env{{"AMENT_PREFIX_PATH", ament_prefix_path},
                                  {"RCUTILS_LOGGING_BUFFERED_STREAM", "0"}});
}

// The test prefix goes first, and the colon is added only when something follows it. The returned
// process does not keep the prefix alive, so the caller must hold it at least until the program
// has read its config.
inline std::unique_ptr<korvane_testing::Process> start_program(const ConfigPrefix & prefix)
{
  const std::string rest = prefixes_without_radio_ctrl();
  return start_program(prefix.root() + (rest.empty() ? "" : ":" + rest));
}

// The test's own node: publishes can_data, records radio_mc_ctrl.
class TestNode
{
public:
  TestNode()
  {
    node_ = std::make_shared<rclcpp::Node>("radio_ctrl_test");
    can_pub_ = node_->create_publisher<CanFrame>("can_data", 10);
    sub_ = node_->create_subscription<McCtrl>("radio_mc_ctrl", 10, [this](McCtrl::SharedPtr m) {
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back(*m);
      arrived_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    });
    exec_.add_node(node_);
    // Started last, once the members its callback uses exist and the node is with the executor.
    // rclcpp must be initialised before a TestNode is built.
    spinner_ = std::thread([this] { exec_.spin(); });
  }
  ~TestNode()
  {
    // cancel() makes spin() return so that join() can finish; destroying a thread that is still
    // joinable would terminate the process.
    exec_.cancel();
    spinner_.join();
  }

  rclcpp::Node & node() { return *node_; }

  bool wait_matched(std::chrono::milliseconds timeout = 10s)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both directions must be matched, or early messages could be lost. SBUSNode creates both
    // endpoints before it opens the port, so a match does not show that the port works.
    while (sub_->get_publisher_count() == 0 || can_pub_->get_subscription_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool wait_can_subscriber(std::chrono::milliseconds timeout = 10s)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (can_pub_->get_subscription_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // dlc is separate from data.size() so the two can disagree: eight bytes with dlc 4 are ignored
  // by can_callback(), which wants at least 5 of both.
  void send_can(uint32_t id, std::vector<uint8_t> data, uint8_t dlc)
  {
    CanFrame f;
    f.id = id;
    f.data = std::move(data);
    f.dlc = dlc;
    can_pub_->publish(f);
  }

  // Steering status frame with the given angle bytes.
  void send_steering(uint8_t high, uint8_t low)
  {
    // The angle sits in bytes 3 and 4. High 0x04 and low 0x07 give 1031, and (1031 - 1024) / 7 is
    // 1 degree.
    send_can(0x401, {0, 0, 0, high, low, 0, 0, 0}, 8);
  }

  std::size_t count()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return received_.size();
  }

  // Returns a copy, since the vector may reallocate once the lock is released. An index not yet
  // received throws std::out_of_range.
  McCtrl at(std::size_t i)
  {
    std::lock_guard<std::mutex> lk(mu_);
    return received_.at(i);
  }

  // Index of the first message at or after `from` that satisfies `pred`.
  std::optional<std::size_t> wait_for(const std::function<bool(const McCtrl &)> & pred,
                                      std::size_t from = 0, std::chrono::milliseconds timeout = 5s)
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Kept across wake-ups, so each message is tested once. pred runs with mu_ held and must not
    // call count(), at() or other methods that lock it.
    std::size_t next = from;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; next < received_.size(); ++next) {
        if (pred(received_[next])) {
          return next;
        }
      }
      // Once the deadline has passed the wait times out at once, so a steady stream of
      // non-matching messages cannot prolong the search.
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
    }
  }

  // Waits until `n` messages after index `from` have arrived.
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 5s)
  {
    std::unique_lock<std::mutex> lk(mu_);
    // n is compared with the total received since construction: to wait for five more messages,
    // pass count() + 5.
    return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
  }

  // The median spacing of the arrivals of messages `from` to `from + n`, in ms.
  double median_spacing_ms(std::size_t from, std::size_t n)
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<double> d;
    // n spacings need n + 1 arrivals: from 10 and n 4 use arrivals 10 to 14. Fewer arrivals give
    // fewer spacings, and none gives 0.
    for (std::size_t i = from + 1; i <= from + n && i < arrived_.size(); ++i) {
      d.push_back(std::chrono::duration<double, std::milli>(arrived_[i] - arrived_[i - 1]).count());
    }
    if (d.empty()) {
      return 0;
    }
    // Only the middle element needs its sorted place. An even count takes the upper middle: 19,
    // 20, 21, 40 gives 21, and the one long gap barely matters.
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2];
  }

  std::string last_description()
  {
    std::lock_guard<std::mutex> lk(mu_);
    return received_.empty() ? "nothing received" : "last: " + describe(received_.back());
  }

private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Publisher<CanFrame>::SharedPtr can_pub_;
  rclcpp::Subscription<McCtrl>::SharedPtr sub_;
  rclcpp::executors::SingleThreadedExecutor exec_;
  std::thread spinner_;
  // Guards received_ and arrived_, which the spinner thread fills while the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<McCtrl> received_;
  // Grows together with received_ under one lock, so an index means the same message in both.
  std::vector<std::chrono::steady_clock::time_point> arrived_;
};

}  // namespace radio_test
