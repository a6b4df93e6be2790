// The whole vehicle stack for a test: the five programs as separate processes
// with a development configuration found through AMENT_PREFIX_PATH, the
// simulated vehicle on vcan0 and a pty, a loopback mosquitto broker, and a raw
// CAN socket through which the test watches the bus.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "korvane_testing/process.hpp"
#include "vehicle_sim/frames.hpp"
#include "vehicle_sim/io.hpp"

namespace system_tests {

namespace kt = korvane_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vehicle_sim::CanMsg;
using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const CanMsg & m) { return Bytes(m.data.begin(), m.data.begin() + m.dlc); }

inline std::string hex(const Bytes & b)
{
  static const char * d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  if (!s.empty()) {
    s.pop_back();
  }
  return s;
}

// The installed executable lib/<pkg>/<name> of the first prefix that has it.
inline std::string find_program(const std::string & pkg, const std::string & name)
{
  const char * env = std::getenv("AMENT_PREFIX_PATH");
  std::string path = env ? env : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path p = fs::path(path.substr(start, end - start)) / "lib" / pkg / name;
    if (end > start && ::access(p.c_str(), X_OK) == 0) {
      return p.string();
    }
    start = end + 1;
  }
  throw std::runtime_error("program " + pkg + "/" + name +
                           " is not installed under any prefix of AMENT_PREFIX_PATH (" + path +
                           ")");
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
inline long cpu_ticks(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // fields 3.. after "pid (comm)"
    if (i == 14) {
      utime = std::atol(field.c_str());
    } else if (i == 15) {
      stime = std::atol(field.c_str());
    }
  }
  return utime + stime;
}

// What one system call costs here, in microseconds. In a User-Mode Linux guest
// every call is a round trip through the host, from tens to hundreds of
// microseconds depending on the host's day; the programs make thousands a second.
inline double syscall_cost_us()
{
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    (void)::getppid();
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         5000;
}

// Non-empty when this machine is too slow to run the whole system within its
// own time limits (the arbiter's 200 ms, the bridge's 100 ms): past about 60 us
// a call, the programs alone need more than the one CPU of the guest, every
// source goes stale now and then, and a test could not tell a fault from the
// machine. KORVANE_SYSTEM_TESTS_MAX_SYSCALL_US sets the limit (0: none).
inline std::string too_slow_for_the_system()
{
  const char * env = std::getenv("KORVANE_SYSTEM_TESTS_MAX_SYSCALL_US");
  const double limit = env ? std::atof(env) : 60.0;
  const double cost = syscall_cost_us();
  std::printf("[system] %.1f us per system call here (limit %.0f)\n", cost, limit);
  if (limit > 0 && cost > limit) {
    char why[256];
    std::snprintf(why, sizeof why,
                  "this machine takes %.0f us per system call (limit %.0f): too slow for the "
                  "whole system to keep its own time limits",
                  cost, limit);
    return why;
  }
  return {};
}

// In a test body or SetUp.
#define SKIP_IF_TOO_SLOW_FOR_THE_SYSTEM()                                              \
  if (const std::string why = ::system_tests::too_slow_for_the_system(); !why.empty()) \
  GTEST_SKIP() << why

class TempDir
{
public:
  TempDir()
  {
    char tmpl[] = "/tmp/korvane_system_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir()
  {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir & operator=(const TempDir &) = delete;
  const fs::path & path() const { return path_; }

private:
  fs::path path_;
};

// A User-Mode Linux guest sees the host's /dev without a devpts: the SBUS pty
// then comes from a private devpts instance mounted for the test's lifetime.
class DevPts
{
public:
  explicit DevPts(const fs::path & dir)
  {
    if (::access("/dev/pts", F_OK) == 0 && ::access("/dev/ptmx", R_OK | W_OK) == 0) {
      return;
    }
    fs::create_directories(dir);
    if (::mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
      throw std::runtime_error("no /dev/pts here and mounting a devpts failed: " +
                               std::string(std::strerror(errno)));
    }
    dir_ = dir;
  }
  ~DevPts()
  {
    if (!dir_.empty()) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  DevPts(const DevPts &) = delete;
  DevPts & operator=(const DevPts &) = delete;
  // Empty when the system's /dev/ptmx works.
  const fs::path & dir() const { return dir_; }

private:
  fs::path dir_;
};

enum class Program
{
  Bridge,
  Arbiter,
  Radio,
  Status,
  Position
};

inline const char * package_of(Program p)
{
  switch (p) {
    case Program::Bridge:
      return "mc";
    case Program::Arbiter:
      return "ctrl_arbiter";
    case Program::Radio:
      return "radio_ctrl";
    case Program::Status:
      return "mqtt_report";
    case Program::Position:
      return "pub_gps";
  }
  return "";
}

constexpr std::array<Program, 5> kAllPrograms = {Program::Bridge, Program::Arbiter, Program::Radio,
                                                 Program::Status, Program::Position};

struct SystemOptions
{
  std::string vid = "T01";
  int rpm_max = 3000;
  double angle_max = 30.0;
  // Extra arguments of the simulated vehicle and the RTK driver.
  std::vector<std::string> sim_args;
  std::vector<std::string> rtk_args = {"--radius", "0"};
  // The controllers' status frames this many times less often than on the
  // vehicle: a single-CPU User-Mode Linux guest is short of time for all of it.
  int period_scale = 2;
  // What the test's socket sees: the command frames and the steering status.
  std::vector<vehicle_sim::CanSocket::Id> watch = {
    {vehicle_sim::id::kMcuCmd, true},     {vehicle_sim::id::kEpsCmd, false},
    {vehicle_sim::id::kVcuEnable, false}, {vehicle_sim::id::kVcuMotor1, false},
    {vehicle_sim::id::kVcuMotor2, false}, {vehicle_sim::id::kEpsStatus, false}};
  // The caller writes the SBUS frames itself, through sbus(), instead of the
  // simulated transmitter (the benchmark times them).
  bool own_sbus = false;
};

class System
{
public:
  explicit System(SystemOptions o = {}) : o_(std::move(o)), pts_(dir_.path() / "pts"), bus_("vcan0")
  {
    bus_.set_filter(o_.watch);
    write_configs();
    env_ = {{"AMENT_PREFIX_PATH",
             (dir_.path() / "prefix").string() + ":" + getenv_or("AMENT_PREFIX_PATH")},
            {"ROS_DOMAIN_ID", std::to_string(kt::test_domain_id())}};
  }

  ~System()
  {
    // Programs first, so that nothing talks to a vanished broker or bus.
    for (auto & [p, proc] : programs_) {
      stop_process(*proc);
    }
    programs_.clear();
    rtk_.reset();
    if (sim_) {
      stop_process(*sim_);
    }
  }

  System(const System &) = delete;
  System & operator=(const System &) = delete;

  const SystemOptions & options() const { return o_; }
  kt::Mosquitto & broker() { return broker_; }
  vehicle_sim::CanSocket & bus() { return bus_; }
  const fs::path & dir() const { return dir_.path(); }
  std::string info_topic() const { return "vehicle/" + o_.vid + "/info"; }
  std::string fault_topic() const { return "vehicle/" + o_.vid + "/fault"; }
  std::string gps_topic() const { return "vehicle/" + o_.vid + "/gps"; }

  // The simulated vehicle and the RTK driver.
  void start_sim()
  {
    std::vector<std::string> argv = {find_program("vehicle_sim", "vehicle_sim"),
                                     "--can",
                                     "vcan0",
                                     "--sbus-link",
                                     sbus_link().string(),
                                     "--control",
                                     control_path().string()};
    if (o_.own_sbus) {
      sbus_ = std::make_unique<vehicle_sim::Pty>(pts_.dir().string(), sbus_link().string());
      argv.push_back("--no-sbus");
    } else if (!pts_.dir().empty()) {
      argv.insert(argv.end(), {"--pty-dir", pts_.dir().string()});
    }
    argv.insert(argv.end(), {"--period-scale", std::to_string(o_.period_scale)});
    argv.insert(argv.end(), o_.sim_args.begin(), o_.sim_args.end());
    sim_ = std::make_unique<kt::Process>(argv, env_);
    if (!sim_->wait_for_line("[sim] ready", 10s)) {
      throw std::runtime_error("vehicle_sim did not start:\n" + sim_->text());
    }
    control_.reset(::open(control_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!control_) {
      throw std::runtime_error("cannot open the simulator's control FIFO");
    }
    std::vector<std::string> rtk = {find_program("vehicle_sim", "rtk_sim")};
    rtk.insert(rtk.end(), o_.rtk_args.begin(), o_.rtk_args.end());
    rtk_ = std::make_unique<kt::Process>(rtk, env_);
  }

  void start(Program p)
  {
    const std::string pkg = package_of(p);
    const fs::path cwd = p == Program::Position ? dir_.path() / "pub_gps" : dir_.path();
    programs_[p] = std::make_unique<kt::Process>(std::vector<std::string>{find_program(pkg, pkg)},
                                                 env_, cwd.string());
  }

  void start_all()
  {
    start_sim();
    for (Program p : kAllPrograms) {
      start(p);
    }
  }

  // Waits until every running program has logged that it is up.
  bool wait_started(std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto & [p, proc] : programs_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
      if (!proc->wait_for_line(started_line(p), std::max(left, 0ms))) {
        return false;
      }
    }
    return true;
  }

  // Waits until every frame `id` has carried `payload` for `steady` on end:
  // past the start-up, when discovery traffic can starve a one-CPU guest.
  bool wait_steady(uint32_t id, const Bytes & payload, std::chrono::milliseconds steady,
                   std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool holding = false;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = wait_frame([&](const CanMsg & f) { return f.id == id; }, 1s);
      const auto now = std::chrono::steady_clock::now();
      if (!m || bytes(*m) != payload) {
        holding = false;
      } else if (!holding) {
        holding = true;
        since = now;
      } else if (now - since >= steady) {
        return true;
      }
    }
    return false;
  }

  kt::Process & program(Program p) { return *programs_.at(p); }
  kt::Process & sim_process() { return *sim_; }
  kt::Process * rtk_process() { return rtk_.get(); }
  vehicle_sim::Pty & sbus() { return *sbus_; }

  void kill(Program p, int sig)
  {
    auto & proc = *programs_.at(p);
    proc.send_signal(sig);
    proc.wait_for_exit(10s);
  }

  // One line of the simulator's command language.
  void sim(const std::string & command)
  {
    const std::string line = command + "\n";
    if (::write(control_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the simulator's control FIFO");
    }
  }

  // Has the simulator print its state (for a failure report).
  void sim_state()
  {
    if (sim_ && control_) {
      const std::size_t from = sim_->lines().size();
      sim("status");
      sim_->wait_for_line("[sim] status", 2s, kt::Process::Stream::Both, from);
    }
  }

  // Throws away the frames queued on the test's socket.
  void drain()
  {
    while (bus_.receive()) {
    }
  }

  // The next frame on the bus that satisfies pred, within timeout.
  std::optional<CanMsg> wait_frame(const std::function<bool(const CanMsg &)> & pred,
                                   std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      if (auto m = bus_.receive(left); m && pred(*m)) {
        return m;
      }
    }
  }

  std::optional<CanMsg> wait_frame(uint32_t id, const Bytes & payload,
                                   std::chrono::milliseconds timeout)
  {
    return wait_frame([&](const CanMsg & m) { return m.id == id && bytes(m) == payload; }, timeout);
  }

  // Everything the processes printed, for a failure report.
  std::string report() const
  {
    std::string r;
    auto tail = [](const std::string & text) {
      constexpr std::size_t kMax = 3000;
      return text.size() > kMax ? "..." + text.substr(text.size() - kMax) : text;
    };
    if (sim_) {
      r += "---- vehicle_sim\n" + tail(sim_->text());
    }
    if (rtk_) {
      r += "---- rtk_sim\n" + tail(rtk_->text());
    }
    for (const auto & [p, proc] : programs_) {
      r += std::string("---- ") + package_of(p) + "\n" + tail(proc->text());
    }
    return r;
  }

private:
  static std::string getenv_or(const char * name)
  {
    const char * v = std::getenv(name);
    return v ? v : "";
  }

  static const char * started_line(Program p)
  {
    switch (p) {
      case Program::Bridge:
        return "All timers setup completed";
      case Program::Arbiter:
        return "ArbitrationNode started";
      case Program::Radio:
        return "opened and configured";
      case Program::Status:
        return "MqttReport node started.";
      case Program::Position:
        return "pub_gps_node";
    }
    return "";
  }

  fs::path sbus_link() const { return dir_.path() / "sbus"; }
  fs::path control_path() const { return dir_.path() / "sim.ctl"; }

  static void stop_process(kt::Process & p)
  {
    if (p.send_signal(SIGINT) && !p.wait_for_exit(10s)) {
      p.send_signal(SIGKILL);
      p.wait_for_exit(5s);
    }
  }

  void write_file(const fs::path & p, const std::string & text)
  {
    fs::create_directories(p.parent_path());
    std::ofstream f(p);
    f << text;
    if (!f.flush()) {
      throw std::runtime_error("cannot write " + p.string());
    }
  }

  void write_configs()
  {
    const fs::path prefix = dir_.path() / "prefix";
    const std::string port = std::to_string(broker_.port());
    for (const char * pkg : {"mc", "radio_ctrl", "mqtt_report"}) {
      write_file(prefix / "share/ament_index/resource_index/packages" / pkg, "");
    }
    write_file(prefix / "share/mc/config/config.json", R"({ "can_dev": "vcan0" })");
    write_file(prefix / "share/radio_ctrl/config/config.json",
               "{ \"serial_port\": \"" + sbus_link().string() +
                 "\", \"baudrate\": 100000, \"rmoctl_para\": { \"mcu_rpm_max\": " +
                 std::to_string(o_.rpm_max) +
                 ", \"eps_angle_max\": " + std::to_string(o_.angle_max) + " } }");
    write_file(
      prefix / "share/mqtt_report/config/config.json",
      "{ \"vid\": \"" + o_.vid + "\", \"mqtt\": { \"ip\": \"127.0.0.1\", \"port\": " + port +
        ", \"info_topic\": \"vehicle/{vid}/info\", \"fault_topic\": \"vehicle/{vid}/fault\","
        " \"username\": \"\", \"password\": \"\" } }");
    write_file(dir_.path() / "pub_gps/config.json",
               "{ \"mqtt\": { \"external_net_address\": \"127.0.0.1\", \"external_net_port\": " +
                 port + ", \"mqtt_user\": \"\", \"mqtt_password\": \"\", \"pub_gps_topic\": \"" +
                 gps_topic() + "\" } }");
  }

  SystemOptions o_;
  TempDir dir_;
  DevPts pts_;
  kt::Mosquitto broker_;
  vehicle_sim::CanSocket bus_;
  kt::Process::Env env_;
  std::unique_ptr<kt::Process> sim_;
  std::unique_ptr<kt::Process> rtk_;
  std::unique_ptr<vehicle_sim::Pty> sbus_;
  vehicle_sim::Fd control_;
  std::map<Program, std::unique_ptr<kt::Process>> programs_;
};

// Command-frame payloads as the bridge writes them.
inline Bytes mcu_payload(uint16_t rpm, uint8_t gear, bool brake)
{
  return {static_cast<uint8_t>(rpm & 0xFF),
          static_cast<uint8_t>(rpm >> 8),
          0x01,
          static_cast<uint8_t>((gear & 3) | (brake ? 0x04 : 0)),
          0,
          0,
          0,
          0};
}

inline Bytes eps_payload(int16_t angle_raw, uint8_t rate_byte)
{
  const auto raw = static_cast<uint16_t>(angle_raw);
  Bytes b = {0x20, 0,         0, static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(raw & 0xFF),
             0,    rate_byte, 0};
  for (int i = 0; i < 7; ++i) {
    b[7] ^= b[static_cast<std::size_t>(i)];
  }
  return b;
}

inline const Bytes kSafeMcu = mcu_payload(0, 0, true);  // 00 00 01 04 00 00 00 00
inline const Bytes kSafeEps = eps_payload(1024, 20);    // 20 00 00 04 00 00 14 30

}  // namespace system_tests
