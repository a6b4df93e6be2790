// The simulator's command language, one command per line, used both in
// script files and on the live control channel:
//
//   sbus [chN=V | steer=V | throttle=V | sweep=V | gear=V]... [ok|lost|failsafe] [on|off]
//        stick and switch positions (0..2047; steer ch0, throttle ch2,
//        sweep ch6, gear ch7), the receiver's flags, transmitter on or off
//   fault CODE [LEVEL]     raise a controller fault (LEVEL 1..3, BMS codes; default 1)
//   clear CODE | clear all drop one fault or all of them
//   set [power=P] [charge=0|1] [motor_temp=T] [controller_temp=T]
//   status                 print the simulated state once
//   script pause | script resume
//                          hold the script or go on with it (a live sbus
//                          command holds it too, until resume)
//   auto [on|off] [brake=B] [gear=G] [rpm=R] [angle=A] [angle_speed=S] [sweep=0|1]
//   remote ...             the same for the remote-operation source: play
//                          (or stop) a command on /auto_mc_ctrl or
//                          /remote_mc_ctrl; settings alone also turn it on
//   wait MS                (scripts) pause before the next line
//   repeat                 (scripts) start again from the first line
//
// '#' starts a comment; blank lines are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vehicle_sim {

namespace cmd {
struct Sbus
{
  std::map<int, uint16_t> channels;
  std::optional<uint8_t> flags;
  std::optional<bool> transmitting;
};
struct Fault
{
  int code = 0;
  int level = 1;
};
struct Clear
{
  std::optional<int> code;  // empty: all
};
struct Set
{
  std::optional<float> power;
  std::optional<bool> charging;
  std::optional<int> motor_temp;
  std::optional<int> controller_temp;
};
struct Status
{
};
struct Wait
{
  int ms = 0;
};
struct Repeat
{
};
struct Nothing
{
};
struct ScriptCtl
{
  bool resume = false;
};
// A motion command for the autonomous or the remote source.
struct Source
{
  enum Which
  {
    Auto,
    Remote
  } which = Auto;
  bool on = true;
  std::optional<uint8_t> brake;
  std::optional<uint8_t> gear;
  std::optional<uint16_t> rpm;
  std::optional<float> angle;
  std::optional<uint16_t> angle_speed;
  std::optional<bool> sweep;
};
}  // namespace cmd

using Command = std::variant<cmd::Nothing, cmd::Sbus, cmd::Fault, cmd::Clear, cmd::Set, cmd::Status,
                             cmd::Wait, cmd::Repeat, cmd::ScriptCtl, cmd::Source>;

struct ParseResult
{
  Command command;
  std::string error;  // non-empty: the line was not understood
};

ParseResult parse_command(const std::string & line);

// A whole script; on the first bad line, `error` names its number.
struct Script
{
  std::vector<Command> commands;
  std::string error;
};
Script parse_script(const std::string & text);

}  // namespace vehicle_sim
