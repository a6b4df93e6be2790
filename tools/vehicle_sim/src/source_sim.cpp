// source_sim: stands in for the autonomous-driving stack (/auto_mc_ctrl) and
// the remote-operation service (/remote_mc_ctrl), each playing a command on
// command, and tells which source the arbiter passes on: it matches every
// /mc_ctrl message against the latest command of each source.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "rclcpp/rclcpp.hpp"
#include "vehicle_sim/io.hpp"
#include "vehicle_sim/script.hpp"

namespace {

using korvane_interfaces::msg::McCtrl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char * kUsage =
  "usage: source_sim [--control PATH] [--period MS] [--report MS] [--ros-args ...]\n"
  "  --control PATH  FIFO (created if missing) or '-' for stdin: commands\n"
  "                  auto|remote [on|off] [brake=0|1] [gear=0..3] [rpm=0..6000]\n"
  "                  [angle=DEG] [angle_speed=120..1500] [sweep=0|1]\n"
  "  --period MS     time between two commands of a playing source (default 50)\n"
  "  --report MS     time between two lines on the arbiter's choice (default 1000)\n";

// A source playing, or not, and what it last sent.
struct Played
{
  explicit Played(const char * n) : name(n) {}
  const char * name;
  McCtrl cmd;
  bool on = false;
  rclcpp::Publisher<McCtrl>::SharedPtr pub;
  Clock::time_point sent{};
  bool ever = false;
};

std::string describe(const McCtrl & m)
{
  std::ostringstream s;
  s << "brake=" << int(m.brake) << " gear=" << int(m.gear) << " rpm=" << m.rpm
    << " angle=" << m.angle << " angle_speed=" << m.angle_speed << " sweep=" << int(m.sweep);
  return s.str();
}

McCtrl command(uint8_t gear, uint16_t rpm, float angle, uint16_t angle_speed, bool sweep)
{
  McCtrl m;
  m.brake = 0;
  m.gear = gear;
  m.rpm = rpm;
  m.angle = angle;
  m.angle_speed = angle_speed;
  m.sweep = sweep;
  return m;
}

class SourceSim : public rclcpp::Node
{
public:
  SourceSim(const std::string & control, std::chrono::milliseconds period,
            std::chrono::milliseconds report)
    : Node("source_sim"), control_(control), report_every_(report)
  {
    // Distinct defaults, so that /mc_ctrl tells the two apart.
    auto_.cmd = command(1, 600, -10.0f, 300, true);
    remote_.cmd = command(1, 300, 10.0f, 200, false);
    auto_.pub = create_publisher<McCtrl>("/auto_mc_ctrl", 10);
    remote_.pub = create_publisher<McCtrl>("/remote_mc_ctrl", 10);
    radio_sub_ = create_subscription<McCtrl>("/radio_mc_ctrl", 10, [this](McCtrl::SharedPtr m) {
      radio_ = *m;
      radio_at_ = Clock::now();
      radio_ever_ = true;
    });
    mc_sub_ =
      create_subscription<McCtrl>("/mc_ctrl", 10, [this](McCtrl::SharedPtr m) { on_mc_ctrl(*m); });
    play_timer_ = create_wall_timer(period, [this] { tick(); });
    report_timer_ = create_wall_timer(report, [this] { print_choice(); });
  }

private:
  void tick()
  {
    for (const auto & line : control_.read_lines()) {
      const auto r = vehicle_sim::parse_command(line);
      const auto * s = std::get_if<vehicle_sim::cmd::Source>(&r.command);
      if (!r.error.empty() || !s) {
        std::cerr << "[source_sim] "
                  << (r.error.empty() ? "not an auto or remote command" : r.error) << ": " << line
                  << std::endl;
        continue;
      }
      apply(*s);
    }
    for (Played * p : {&auto_, &remote_}) {
      if (p->on) {
        p->pub->publish(p->cmd);
        p->sent = Clock::now();
        p->ever = true;
      }
    }
  }

  void apply(const vehicle_sim::cmd::Source & s)
  {
    Played & p = s.which == vehicle_sim::cmd::Source::Auto ? auto_ : remote_;
    McCtrl & c = p.cmd;
    c.brake = s.brake.value_or(c.brake);
    c.gear = s.gear.value_or(c.gear);
    c.rpm = s.rpm.value_or(c.rpm);
    c.angle = s.angle.value_or(c.angle);
    c.angle_speed = s.angle_speed.value_or(c.angle_speed);
    c.sweep = s.sweep.value_or(c.sweep);
    p.on = s.on;
    std::cout << "[source_sim] " << p.name << (p.on ? " playing " + describe(c) : " stopped")
              << std::endl;
  }

  void on_mc_ctrl(const McCtrl & m)
  {
    // A source still counts while its last command may be what the arbiter
    // holds: a little longer than its freshness limit.
    const auto now = Clock::now();
    const auto recent = [&](bool ever, Clock::time_point at) { return ever && now - at < 300ms; };
    if (recent(radio_ever_, radio_at_) && m == radio_) {
      using_ = "RADIO (/radio_mc_ctrl)";
    } else if (recent(auto_.ever, auto_.sent) && m == auto_.cmd) {
      using_ = "AUTO (/auto_mc_ctrl)";
    } else if (recent(remote_.ever, remote_.sent) && m == remote_.cmd) {
      using_ = "REMOTE (/remote_mc_ctrl)";
    } else if (m.brake == 1 && m.gear == 0 && m.rpm == 0 && m.angle == 0.0f &&
               m.angle_speed == 120 && !m.sweep) {
      using_ = "none: safe command";
    } else {
      using_ = "unknown source";
    }
    mc_at_ = now;
    mc_ever_ = true;
  }

  void print_choice()
  {
    std::ostringstream s;
    s << "[arbiter] ";
    if (!mc_ever_ || Clock::now() - mc_at_ > report_every_ + 500ms) {
      s << "no /mc_ctrl seen";
    } else {
      s << "uses " << using_;
    }
    for (const Played * p : {&auto_, &remote_}) {
      s << "; " << p->name << (p->on ? " playing" : " off");
    }
    std::cout << s.str() << std::endl;
  }

  vehicle_sim::Control control_;
  std::chrono::milliseconds report_every_;
  Played auto_{"auto"};
  Played remote_{"remote"};
  McCtrl radio_;
  Clock::time_point radio_at_{};
  bool radio_ever_ = false;
  std::string using_ = "nothing yet";
  Clock::time_point mc_at_{};
  bool mc_ever_ = false;
  rclcpp::Subscription<McCtrl>::SharedPtr radio_sub_;
  rclcpp::Subscription<McCtrl>::SharedPtr mc_sub_;
  rclcpp::TimerBase::SharedPtr play_timer_;
  rclcpp::TimerBase::SharedPtr report_timer_;
};

}  // namespace

int main(int argc, char ** argv)
{
  std::string control;
  long period_ms = 50;
  long report_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ros-args") {
      break;  // the rest belongs to rclcpp::init
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc || (a != "--control" && a != "--period" && a != "--report")) {
      std::cerr << "source_sim: bad option " << a << "\n" << kUsage;
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--control") {
      control = v;
    } else {
      (a == "--period" ? period_ms : report_ms) = std::atol(v.c_str());
    }
  }
  if (period_ms < 1 || report_ms < 1) {
    std::cerr << "source_sim: periods must be positive\n";
    return 2;
  }
  rclcpp::init(argc, argv);
  int status = 0;
  try {
    auto node = std::make_shared<SourceSim>(control, std::chrono::milliseconds(period_ms),
                                            std::chrono::milliseconds(report_ms));
    rclcpp::spin(node);
  } catch (const std::exception & e) {
    std::cerr << "source_sim: " << e.what() << std::endl;
    status = 1;
  }
  rclcpp::shutdown();
  return status;
}
