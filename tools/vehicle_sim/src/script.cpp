#include "vehicle_sim/script.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "vehicle_sim/frames.hpp"

namespace vehicle_sim {

namespace {

std::optional<long> to_long(const std::string & s, long lo, long hi)
{
  // strtol would read an empty string as 0 without complaint, so "ch3=" has to be stopped here.
  if (s.empty()) {
    return std::nullopt;
  }
  char * end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would reject a
  // good number. The test of *end refuses trailing text such as "12x".
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) {
    return std::nullopt;
  }
  return v;
}

std::optional<float> to_float(const std::string & s)
{
  if (s.empty()) {
    return std::nullopt;
  }
  char * end = nullptr;
  // Overflow gives infinity, which the caller's range check turns down.
  const float v = std::strtof(s.c_str(), &end);
  if (*end != '\0') {
    return std::nullopt;
  }
  return v;
}

bool split_kv(const std::string & w, std::string & k, std::string & v)
{
  // Splits at the first '='. Key or value may come out empty; the callers refuse both.
  const auto eq = w.find('=');
  if (eq == std::string::npos) {
    return false;
  }
  k = w.substr(0, eq);
  v = w.substr(eq + 1);
  return true;
}

std::optional<int> channel_of(const std::string & key)
{
  if (key == "steer") {
    return 0;
  }
  if (key == "throttle") {
    return 2;
  }
  if (key == "sweep") {
    return 6;
  }
  if (key == "gear") {
    return 7;
  }
  if (key.size() > 2 && key.compare(0, 2, "ch") == 0) {
    // The limit 0..15 also protects the simulator's channel array, which is indexed with this
    // number unchecked.
    if (auto n = to_long(key.substr(2), 0, 15)) {
      return static_cast<int>(*n);
    }
  }
  return std::nullopt;
}

// The command is only a filler here; a non-empty error is what marks the failure.
ParseResult fail(std::string why) { return {cmd::Nothing{}, std::move(why)}; }

ParseResult parse_sbus(const std::vector<std::string> & w)
{
  cmd::Sbus c;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string & a = w[i];
    std::string k, v;
    if (a == "ok") {
      // The flags replace each other, so the last of ok, lost and failsafe on a line wins. When
      // none is given, flags stays empty and the current ones are kept.
      c.flags = 0;
    } else if (a == "lost") {
      c.flags = kSbusFrameLost;
    } else if (a == "failsafe") {
      c.flags = kSbusFailsafe;
    } else if (a == "on" || a == "off") {
      c.transmitting = a == "on";
    } else if (split_kv(a, k, v)) {
      const auto ch = channel_of(k);
      const auto val = to_long(v, 0, 2047);
      if (!ch || !val) {
        // One bad word drops the whole line, including the settings before it.
        return fail("bad channel setting '" + a + "' (chN=0..2047, N 0..15)");
      }
      // Names and numbers share the map, so "steer=100 ch0=200" ends with 200.
      c.channels[*ch] = static_cast<uint16_t>(*val);
    } else {
      return fail("unknown sbus argument '" + a + "'");
    }
  }
  return {c, {}};
}

ParseResult parse_fault(const std::vector<std::string> & w)
{
  if (w.size() < 2 || w.size() > 3) {
    return fail("usage: fault CODE [LEVEL]");
  }
  const auto code = to_long(w[1], 0, 99999);
  // Refused here because a code outside the known ranges would never show up in a status frame.
  if (!code || !is_known_fault(static_cast<int>(*code))) {
    return fail("no controller of this vehicle reports fault code '" + w[1] + "'");
  }
  cmd::Fault c;
  c.code = static_cast<int>(*code);
  if (w.size() == 3) {
    const auto level = to_long(w[2], 1, 3);
    if (!level) {
      return fail("fault level must be 1..3");
    }
    c.level = static_cast<int>(*level);
  }
  return {c, {}};
}

ParseResult parse_clear(const std::vector<std::string> & w)
{
  if (w.size() != 2) {
    return fail("usage: clear CODE | clear all");
  }
  if (w[1] == "all") {
    // An empty code stands for all faults.
    return {cmd::Clear{}, {}};
  }
  // Any number in range is accepted, known or not; clearing a fault that is not raised does no
  // harm.
  const auto code = to_long(w[1], 0, 99999);
  if (!code) {
    return fail("bad fault code '" + w[1] + "'");
  }
  return {cmd::Clear{static_cast<int>(*code)}, {}};
}

ParseResult parse_set(const std::vector<std::string> & w)
{
  cmd::Set c;
  if (w.size() < 2) {
    return fail("usage: set [power=P] [charge=0|1] [motor_temp=T] [controller_temp=T]");
  }
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string k, v;
    if (!split_kv(w[i], k, v)) {
      return fail("expected key=value, got '" + w[i] + "'");
    }
    if (k == "power") {
      const auto p = to_float(v);
      // The upper limit is the largest value that fits the status byte in steps of one half.
      if (!p || *p < 0.0f || *p > 127.5f) {
        return fail("power must be 0..127.5");
      }
      c.power = *p;
    } else if (k == "charge") {
      const auto b = to_long(v, 0, 1);
      if (!b) {
        return fail("charge must be 0 or 1");
      }
      c.charging = *b == 1;
    } else if (k == "motor_temp") {
      const auto t = to_long(v, -30, 225);
      if (!t) {
        return fail("motor_temp must be -30..225");
      }
      c.motor_temp = static_cast<int>(*t);
    } else if (k == "controller_temp") {
      const auto t = to_long(v, -40, 215);
      if (!t) {
        return fail("controller_temp must be -40..215");
      }
      c.controller_temp = static_cast<int>(*t);
    } else {
      return fail("unknown setting '" + k + "'");
    }
  }
  return {c, {}};
}

ParseResult parse_source(const std::vector<std::string> & w)
{
  cmd::Source c;
  c.which = w[0] == "auto" ? cmd::Source::Auto : cmd::Source::Remote;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string k, v;
    if (w[i] == "on" || w[i] == "off") {
      c.on = w[i] == "on";
      continue;
    }
    if (!split_kv(w[i], k, v)) {
      return fail("expected on, off or key=value, got '" + w[i] + "'");
    }
    std::optional<long> n;
    if (k == "brake" || k == "sweep") {
      if (!(n = to_long(v, 0, 1))) {
        return fail(k + " must be 0 or 1");
      }
      if (k == "brake") {
        c.brake = static_cast<uint8_t>(*n);
      } else {
        c.sweep = *n == 1;
      }
    } else if (k == "gear") {
      if (!(n = to_long(v, 0, 3))) {
        return fail("gear must be 0..3");
      }
      c.gear = static_cast<uint8_t>(*n);
    } else if (k == "rpm") {
      if (!(n = to_long(v, 0, 6000))) {
        return fail("rpm must be 0..6000");
      }
      c.rpm = static_cast<uint16_t>(*n);
    } else if (k == "angle_speed") {
      if (!(n = to_long(v, 120, 1500))) {
        return fail("angle_speed must be 120..1500");
      }
      c.angle_speed = static_cast<uint16_t>(*n);
    } else if (k == "angle") {
      const auto a = to_float(v);
      if (!a || !(*a >= -90.0f && *a <= 90.0f)) {
        return fail("angle must be -90..90 degrees");
      }
      c.angle = *a;
    } else {
      return fail("unknown setting '" + k + "'");
    }
  }
  return {c, {}};
}

}  // namespace

ParseResult parse_command(const std::string & line)
{
  std::string text = line.substr(0, line.find('#'));
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) {
    w.push_back(s);
  }
  if (w.empty()) {
    return {cmd::Nothing{}, {}};
  }
  const std::string & verb = w[0];
  if (verb == "sbus") {
    return parse_sbus(w);
  }
  if (verb == "fault") {
    return parse_fault(w);
  }
  if (verb == "clear") {
    return parse_clear(w);
  }
  if (verb == "set") {
    return parse_set(w);
  }
  if (verb == "auto" || verb == "remote") {
    return parse_source(w);
  }
  if (verb == "script") {
    if (w.size() == 2 && (w[1] == "pause" || w[1] == "resume")) {
      return {cmd::ScriptCtl{w[1] == "resume"}, {}};
    }
    return fail("usage: script pause | script resume");
  }
  if (verb == "status" && w.size() == 1) {
    return {cmd::Status{}, {}};
  }
  if (verb == "repeat" && w.size() == 1) {
    return {cmd::Repeat{}, {}};
  }
  if (verb == "wait" && w.size() == 2) {
    if (auto ms = to_long(w[1], 0, 86400000)) {
      return {cmd::Wait{static_cast<int>(*ms)}, {}};
    }
    return fail("usage: wait MILLISECONDS");
  }
  return fail("unknown command '" + verb + "'");
}

Script parse_script(const std::string & text)
{
  Script s;
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++n;
    auto r = parse_command(line);
    if (!r.error.empty()) {
      // Nothing of a faulty script is kept, so it cannot run halfway.
      s.commands.clear();
      s.error = "line " + std::to_string(n) + ": " + r.error;
      return s;
    }
    // Blank lines are left out, so the list's size, which run_script uses to detect endless loops,
    // counts real commands.
    if (!std::holds_alternative<cmd::Nothing>(r.command)) {
      s.commands.push_back(std::move(r.command));
    }
  }
  return s;
}

}  // namespace vehicle_sim
