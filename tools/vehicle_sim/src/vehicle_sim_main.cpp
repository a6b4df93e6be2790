// vehicle_sim: plays the vehicle around the on-board programs. On the CAN bus
// it answers the bridge's command frames as the battery, motor controller,
// steering unit and vehicle control unit would; on a pseudo-terminal it is the
// radio receiver, sending SBUS frames of scripted or live stick positions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vehicle_sim/frames.hpp"
#include "vehicle_sim/io.hpp"
#include "vehicle_sim/model.hpp"
#include "vehicle_sim/script.hpp"

using namespace vehicle_sim;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const char * kUsage =
  "usage: vehicle_sim [options]\n"
  "  --can IF            CAN interface (default vcan0)\n"
  "  --sbus-link PATH    symlink naming the receiver's serial port (the pty slave)\n"
  "  --pty-dir DIR       take the pty from the devpts mounted at DIR (default /dev/ptmx)\n"
  "  --no-sbus           no transmitter, no pty\n"
  "  --sbus-period MS    time between SBUS frames (default 14)\n"
  "  --script FILE       commands to run, with waits (see below)\n"
  "  --control PATH      FIFO (created if missing) or '-' for stdin: live commands\n"
  "  --motor-ramp RPM/S  how fast the motor follows its demand (default 5000)\n"
  "  --steer-scale F     steering speed factor (default 1.0)\n"
  "  --period-scale N    status frames N times less often (default 1: steering 20 ms,\n"
  "                      motor 50 ms, battery and vehicle controller 100 ms, each frame\n"
  "                      at its own phase with up to 10 % jitter)\n"
  "  --quiet             no line per command change\n"
  "commands: sbus [chN=V|steer=V|throttle=V|sweep=V|gear=V].. [ok|lost|failsafe] [on|off];\n"
  "  fault CODE [LEVEL]; clear CODE|all; set power=P charge=0|1 motor_temp=T controller_temp=T;\n"
  "  status; script pause|resume; wait MS; repeat (a live sbus command holds the script\n"
  "  until 'script resume')\n";

struct Options
{
  std::string can = "vcan0";
  std::string sbus_link;
  std::string pty_dir;
  bool sbus = true;
  int sbus_period_ms = 14;
  std::string script;
  std::string control;
  ModelParams model;
  int period_scale = 1;
  bool quiet = false;
};

bool parse_args(int argc, char ** argv, Options & o)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i as a side effect, so it may be called once per option. Options without a value
    // are therefore tested first, and the chain below calls it before any option that takes one.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char * v = nullptr;
    if (a == "--no-sbus") {
      o.sbus = false;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if ((v = value()) == nullptr) {
      // Reached when the last argument is not a plain switch: "--can" at the end needs a value,
      // while a stray word such as "foo" is reported as unknown.
      std::cerr << "vehicle_sim: " << a
                << (a.rfind("--", 0) == 0 ? " needs a value\n" : ": unknown\n") << kUsage;
      return false;
    } else if (a == "--can") {
      o.can = v;
    } else if (a == "--sbus-link") {
      o.sbus_link = v;
    } else if (a == "--pty-dir") {
      o.pty_dir = v;
    } else if (a == "--sbus-period") {
      // atoi gives 0 for text that is not a number, which the check after the loop refuses.
      o.sbus_period_ms = std::atoi(v);
    } else if (a == "--script") {
      o.script = v;
    } else if (a == "--control") {
      o.control = v;
    } else if (a == "--motor-ramp") {
      o.model.motor_ramp_rpm_per_s = std::atof(v);
    } else if (a == "--period-scale") {
      o.period_scale = std::atoi(v);
    } else if (a == "--steer-scale") {
      o.model.steer_scale = std::atof(v);
    } else {
      std::cerr << "vehicle_sim: unknown option " << a << "\n" << kUsage;
      return false;
    }
  }
  if (o.sbus_period_ms < 1 || o.period_scale < 1 || o.model.motor_ramp_rpm_per_s <= 0 ||
      o.model.steer_scale <= 0) {
    std::cerr << "vehicle_sim: periods, ramp and scale must be positive\n";
    return false;
  }
  return true;
}

// A periodic task on the steady clock, without drift. Controllers on a real
// bus run on crystals of their own: not in step with each other or with the
// programs' timers. Each task starts at its own offset, runs a little fast or
// slow and carries some jitter, so that no frame always meets a busy receiver.
struct Every
{
  // The length of one tick, without jitter.
  Clock::duration period;
  // When due next returns true. The main loop also reads it to work out how long it may sleep.
  Clock::time_point next;
  int jitter_us = 0;
  // Borrowed and shared between tasks; the generator must outlive them. Null means no jitter.
  std::minstd_rand * rng = nullptr;

  Every(Clock::duration p, Clock::time_point start, int jitter = 0, std::minstd_rand * r = nullptr)
    : period(p), next(start), jitter_us(jitter), rng(r), base_(start)
  {
  }

  // Returns true once per tick and moves the schedule on as it does so, so it must be called only
  // where the task will be handled.
  bool due(Clock::time_point now)
  {
    if (now < next) {
      return false;
    }
    // With a period of 20 ms and base_ at 40 ms, a call at 65 ms would leave base_ at 60, already
    // past, so it is set to 85. One tick runs instead of a burst catching up.
    base_ += period;
    if (base_ <= now) {  // fell far behind: skip the missed ticks
      base_ = now + period;
    }
    next = base_;
    // Jitter is added to next but not to base_; otherwise the delays would add up and stretch the
    // period.
    if (jitter_us > 0 && rng) {
      next += std::chrono::microseconds(std::uniform_int_distribution<int>(0, jitter_us)(*rng));
    }
    return true;
  }

private:
  // The planned time of the next tick before jitter.
  Clock::time_point base_;
};

class Simulator
{
public:
  // The CAN socket opens in the initialiser list, so a missing interface throws before any pty or
  // symlink is made.
  explicit Simulator(const Options & o) : o_(o), can_(o.can), model_(o.model)
  {
    // Positions sent until a command changes them. Script commands before the first wait are
    // applied ahead of the first SBUS frame.
    channels_.fill(992);
    channels_[6] = 1792;  // sweep switch off
    if (o.sbus) {
      pty_ = std::make_unique<Pty>(o.pty_dir, o.sbus_link);
    }
    if (!o.script.empty()) {
      std::ifstream f(o.script);
      if (!f) {
        throw std::runtime_error("cannot read script " + o.script);
      }
      std::stringstream ss;
      ss << f.rdbuf();
      script_ = parse_script(ss.str());
      // A throw from the constructor still destroys the members already built, so the pty's
      // symlink is removed again.
      if (!script_.error.empty()) {
        throw std::runtime_error(o.script + ": " + script_.error);
      }
    }
  }

  int run(int signal_fd, Control & control)
  {
    const auto t0 = Clock::now();
    Every sbus{milliseconds(o_.sbus_period_ms), t0};
    Every physics{milliseconds(10), t0};
    const int k = o_.period_scale;
    std::minstd_rand rng(12345);
    // Status frames at their periods, each controller at its own phase and rate
    // (a few per mille to a few per cent off), with up to a tenth of a period of jitter.
    auto task = [&](int period_ms, int offset_ms, double detune) {
      const auto p = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(period_ms * k * (1.0 + detune)));
      return Every(p, t0 + milliseconds(offset_ms * k), period_ms * k * 100, &rng);
    };
    Every eps = task(20, 0, 0.007);
    Every mcu1 = task(50, 3, -0.013);
    Every mcu2 = task(50, 29, 0.021);
    Every bms1 = task(100, 11, -0.029);
    Every bms2 = task(100, 61, 0.037);
    Every vcu1 = task(100, 37, -0.031);
    Every vcu2 = task(100, 83, 0.019);
    auto last_step = t0;
    script_next_ = t0;

    std::cout << "[sim] ready: can " << o_.can;
    if (pty_) {
      std::cout << ", sbus port " << pty_->port_path() << " (" << pty_->slave_path() << ")";
    }
    std::cout << std::endl;

    for (;;) {
      auto now = Clock::now();
      run_script(now);
      if (physics.due(now)) {
        model_.step(std::chrono::duration<double>(now - last_step).count());
        last_step = now;
      }
      if (pty_ && sbus.due(now) && transmitting_) {
        const auto f = encode_sbus(channels_, flags_);
        if (!pty_->write_frame(f.data(), f.size())) {
          ++sbus_dropped_;
        }
      }
      if (eps.due(now)) {
        send(model_.eps_status_frame());
      }
      if (mcu1.due(now)) {
        send(model_.mcu_status1_frame());
      }
      if (mcu2.due(now)) {
        send(model_.mcu_status2_frame());
      }
      if (bms1.due(now)) {
        send(model_.bms_status_frame());
      }
      if (bms2.due(now)) {
        send(model_.bms_faults_frame());
      }
      if (vcu1.due(now)) {
        send(model_.vcu_faults1_frame());
      }
      if (vcu2.due(now)) {
        send(model_.vcu_faults2_frame());
      }

      Clock::time_point next = std::min(
        {physics.next, eps.next, mcu1.next, mcu2.next, bms1.next, bms2.next, vcu1.next, vcu2.next});
      if (pty_ && transmitting_) {
        next = std::min(next, sbus.next);
      }
      if (script_pos_ < script_.commands.size() && !script_held_) {
        next = std::min(next, script_next_);
      }
      pollfd fds[3] = {{signal_fd, POLLIN, 0}, {can_.fd(), POLLIN, 0}, {control.fd(), POLLIN, 0}};
      const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
      timespec ts{
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
        static_cast<long>((wait % std::chrono::seconds(1)).count())};
      if (::ppoll(fds, control.fd() >= 0 ? 3 : 2, &ts, nullptr) < 0 && errno != EINTR) {
        std::perror("ppoll");
        return 1;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo si{};
        (void)!::read(signal_fd, &si, sizeof si);
        std::cout << "[sim] stopped by signal " << si.ssi_signo << std::endl;
        return 0;
      }
      if (fds[1].revents & POLLIN) {
        // Drain what is queued, so that a loaded bus cannot starve the timers.
        for (int i = 0; i < 64; ++i) {
          auto m = can_.receive();
          if (!m) {
            break;
          }
          on_frame(*m);
        }
      }
      if (control.fd() >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
        for (const auto & line : control.read_lines()) {
          const auto r = parse_command(line);
          if (!r.error.empty()) {
            std::cerr << "[sim] " << r.error << std::endl;
          } else if (std::holds_alternative<cmd::Wait>(r.command) ||
                     std::holds_alternative<cmd::Repeat>(r.command)) {
            std::cerr << "[sim] wait and repeat belong in scripts" << std::endl;
          } else if (std::holds_alternative<cmd::Source>(r.command)) {
            std::cerr << "[sim] auto and remote are source_sim's commands" << std::endl;
          } else if (const auto * sc = std::get_if<cmd::ScriptCtl>(&r.command)) {
            hold_script(!sc->resume, Clock::now());
          } else {
            // A live stick command would be undone by the script's next line.
            if (std::holds_alternative<cmd::Sbus>(r.command)) {
              hold_script(true, Clock::now());
            }
            apply(r.command);
          }
        }
      }
    }
  }

private:
  void send(const CanMsg & m)
  {
    // A frame that cannot be sent is counted and given up; the next period brings a newer one. The
    // status command shows the count.
    if (!can_.send(m)) {
      ++can_dropped_;
    }
  }

  void log(const std::string & s)
  {
    if (!o_.quiet) {
      std::cout << "[sim] " << s << std::endl;
    }
  }

  void on_frame(const CanMsg & m)
  {
    // These must be copies. The model hands out references to its own state, which would already
    // show the new values after on_frame.
    const auto old_mcu = model_.mcu_command();
    const auto old_eps = model_.eps_command();
    const bool old_sweep = model_.sweeping();
    const bool old_enable = model_.vcu_enabled();
    if (!model_.on_frame(m)) {
      return;
    }
    const auto & mc = model_.mcu_command();
    // Command frames repeat, so only a first command or a changed field is logged.
    if (mc && (!old_mcu || mc->rpm != old_mcu->rpm || mc->gear != old_mcu->gear ||
               mc->brake != old_mcu->brake || mc->enabled != old_mcu->enabled)) {
      log("motor command rpm=" + std::to_string(mc->rpm) + " gear=" + std::to_string(mc->gear) +
          " brake=" + std::to_string(mc->brake) + " enabled=" + std::to_string(mc->enabled));
    }
    const auto & ec = model_.eps_command();
    // A steering frame with a bad check byte leaves the stored command as it was, so nothing is
    // logged for it.
    if (ec && (!old_eps || ec->angle_raw != old_eps->angle_raw || ec->rate != old_eps->rate)) {
      std::ostringstream s;
      s << "steering command angle=" << angle_from_raw(ec->angle_raw)
        << " rate_byte=" << int(ec->rate);
      log(s.str());
    }
    if (model_.sweeping() != old_sweep) {
      log(std::string("sweeping ") + (model_.sweeping() ? "on" : "off"));
    }
    if (model_.vcu_enabled() != old_enable) {
      log(std::string("vehicle controller CAN control ") + (model_.vcu_enabled() ? "on" : "off"));
    }
  }

  void hold_script(bool hold, Clock::time_point now)
  {
    if (script_.commands.empty() || hold == script_held_) {
      return;
    }
    script_held_ = hold;
    if (hold) {
      held_left_ = std::max(Clock::duration::zero(), script_next_ - now);
      log("script held until 'script resume'");
    } else {
      script_next_ = now + held_left_;
      log("script resumed");
    }
  }

  void run_script(Clock::time_point now)
  {
    if (script_held_) {
      return;
    }
    std::size_t executed = 0;
    while (script_pos_ < script_.commands.size() && now >= script_next_) {
      const Command & c = script_.commands[script_pos_++];
      if (const auto * w = std::get_if<cmd::Wait>(&c)) {
        script_next_ = now + milliseconds(w->ms);
        executed = 0;
      } else if (std::holds_alternative<cmd::Repeat>(c)) {
        script_pos_ = 0;
        if (executed > script_.commands.size()) {
          script_pos_ = script_.commands.size();  // a loop without a wait would spin
        }
      } else {
        apply(c);
      }
      ++executed;
    }
  }

  void apply(const Command & c)
  {
    if (const auto * s = std::get_if<cmd::Sbus>(&c)) {
      for (const auto & [ch, v] : s->channels) {
        channels_[static_cast<std::size_t>(ch)] = v;
      }
      if (s->flags) {
        flags_ = *s->flags;
      }
      if (s->transmitting) {
        transmitting_ = *s->transmitting;
      }
    } else if (const auto * f = std::get_if<cmd::Fault>(&c)) {
      model_.faults[f->code] = f->level;
      log("fault " + std::to_string(f->code) + " raised, level " + std::to_string(f->level));
    } else if (const auto * cl = std::get_if<cmd::Clear>(&c)) {
      if (cl->code) {
        model_.faults.erase(*cl->code);
        log("fault " + std::to_string(*cl->code) + " cleared");
      } else {
        model_.faults.clear();
        log("all faults cleared");
      }
    } else if (const auto * st = std::get_if<cmd::Set>(&c)) {
      if (st->power) {
        model_.power = *st->power;
      }
      if (st->charging) {
        model_.charging = *st->charging;
      }
      if (st->motor_temp) {
        model_.motor_temp = *st->motor_temp;
      }
      if (st->controller_temp) {
        model_.controller_temp = *st->controller_temp;
      }
    } else if (std::holds_alternative<cmd::Status>(c)) {
      std::ostringstream s;
      s << "status motor_rpm=" << model_.motor_rpm() << " gear=" << int(model_.gear())
        << " steering=" << angle_from_raw(model_.angle_raw()) << " sweeping=" << model_.sweeping()
        << " faults=" << model_.faults.size() << " sbus=" << (transmitting_ ? "on" : "off")
        << " script="
        << (script_.commands.empty() ? "none"
            : script_held_           ? "held"
                                     : "running")
        << " flags=" << int(flags_) << " ch0=" << channels_[0] << " ch2=" << channels_[2]
        << " ch6=" << channels_[6] << " ch7=" << channels_[7] << " dropped_can=" << can_dropped_
        << " dropped_sbus=" << sbus_dropped_;
      std::cout << "[sim] " << s.str() << std::endl;
    }
  }

  const Options & o_;
  CanSocket can_;
  VehicleModel model_;
  std::unique_ptr<Pty> pty_;
  SbusChannels channels_{};
  uint8_t flags_ = 0;
  bool transmitting_ = true;
  Script script_;
  std::size_t script_pos_ = 0;
  Clock::time_point script_next_{};
  bool script_held_ = false;
  Clock::duration held_left_{};
  unsigned long can_dropped_ = 0;
  unsigned long sbus_dropped_ = 0;
};

}  // namespace

int main(int argc, char ** argv)
{
  Options o;
  if (!parse_args(argc, argv, o)) {
    return 2;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  // Blocked signals do not end the process but queue up for the signalfd, which run polls.
  // Returning normally lets the destructors remove the symlink and the FIFO. This has to come
  // before the signalfd is used.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  // Otherwise writing output to a closed pipe would kill the process before that clean-up.
  signal(SIGPIPE, SIG_IGN);
  Fd sfd(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (!sfd) {
    std::perror("signalfd");
    return 1;
  }
  try {
    // Built before the simulator and so destroyed after it. An exception from either constructor
    // or from run ends up below, after the objects built so far are destroyed.
    Control control(o.control);
    Simulator sim(o);
    return sim.run(sfd.get(), control);
  } catch (const std::exception & e) {
    std::cerr << "vehicle_sim: " << e.what() << std::endl;
    return 1;
  }
}
