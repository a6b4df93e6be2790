/*
 * Checks the simulator's command language, from single lines to whole scripts. parse_command
 * returns an error string, empty on success, beside a variant holding one type per kind of
 * command, and the tests pick the expected type with std::get, which throws if another is held.
 * parse_script applies the language to many lines and returns either the list of commands or the
 * first error with its line number.
 */
#include <gtest/gtest.h>

#include "vehicle_sim/script.hpp"

using namespace vehicle_sim;

TEST(Script, ParsesEachCommand)
{
  auto r = parse_command("sbus steer=1792 ch2=1392 sweep=192 gear=1792 ch15=0 lost off  # x");
  ASSERT_EQ(r.error, "");
  const auto & s = std::get<cmd::Sbus>(r.command);
  // Compares the whole map, so a channel the line did not name would fail the test too. Named and
  // numbered channels share it: steer is 0, sweep 6 and gear 7.
  EXPECT_EQ(s.channels,
            (std::map<int, uint16_t>{{0, 1792}, {2, 1392}, {6, 192}, {7, 1792}, {15, 0}}));
  EXPECT_EQ(s.flags, 0x04);
  EXPECT_EQ(s.transmitting, false);

  EXPECT_EQ(std::get<cmd::Sbus>(parse_command("sbus failsafe").command).flags, 0x08);
  EXPECT_EQ(std::get<cmd::Sbus>(parse_command("sbus ok on").command).transmitting, true);

  // Assigning to r replaces the command that s refers to, so s must not be read after this.
  r = parse_command("fault 1001 3");
  EXPECT_EQ(std::get<cmd::Fault>(r.command).code, 1001);
  EXPECT_EQ(std::get<cmd::Fault>(r.command).level, 3);
  // Without a level the fault gets level 1.
  EXPECT_EQ(std::get<cmd::Fault>(parse_command("fault 1814").command).level, 1);
  EXPECT_EQ(std::get<cmd::Clear>(parse_command("clear 1701").command).code, 1701);
  EXPECT_FALSE(std::get<cmd::Clear>(parse_command("clear all").command).code);

  r = parse_command("set power=90.5 charge=1 motor_temp=-30 controller_temp=215");
  ASSERT_EQ(r.error, "");
  const auto & st = std::get<cmd::Set>(r.command);
  // 90.5 is exact in binary, so comparing floats for equality holds here, as it does for -12.5
  // below.
  EXPECT_EQ(st.power, 90.5f);
  EXPECT_EQ(st.charging, true);
  EXPECT_EQ(st.motor_temp, -30);
  EXPECT_EQ(st.controller_temp, 215);

  EXPECT_EQ(std::get<cmd::Wait>(parse_command("  wait 250").command).ms, 250);
  EXPECT_TRUE(std::holds_alternative<cmd::Repeat>(parse_command("repeat").command));
  EXPECT_TRUE(std::holds_alternative<cmd::Status>(parse_command("status").command));
  EXPECT_TRUE(std::holds_alternative<cmd::Nothing>(parse_command("   # only a comment").command));

  EXPECT_FALSE(std::get<cmd::ScriptCtl>(parse_command("script pause").command).resume);
  EXPECT_TRUE(std::get<cmd::ScriptCtl>(parse_command("script resume").command).resume);
  r = parse_command("remote brake=1 gear=2 rpm=6000 angle=-12.5 angle_speed=1500 sweep=1");
  ASSERT_EQ(r.error, "");
  const auto & src = std::get<cmd::Source>(r.command);
  EXPECT_EQ(src.which, cmd::Source::Remote);
  // No "on" was given; setting values is enough to switch the source on.
  EXPECT_TRUE(src.on);
  EXPECT_EQ(src.brake, 1);
  EXPECT_EQ(src.gear, 2);
  EXPECT_EQ(src.rpm, 6000);
  EXPECT_EQ(src.angle, -12.5f);
  EXPECT_EQ(src.angle_speed, 1500);
  EXPECT_EQ(src.sweep, true);
  // The result needs a name because the reference taken from it below would dangle if it pointed
  // into a temporary.
  const auto off_result = parse_command("auto off");
  const auto & off = std::get<cmd::Source>(off_result.command);
  EXPECT_EQ(off.which, cmd::Source::Auto);
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(off.rpm || off.brake || off.sweep);
}

TEST(Script, RejectsWhatItCannotDo)
{
  // Several entries sit just past a value accepted above: ch16 after ch15, fault level 4 after 3,
  // rpm 6001 after 6000. Others cover trailing characters (12x), unknown words and missing
  // arguments. The nan entry matters because every ordered comparison with NaN is false, so a
  // check written as "below minimum or above maximum" would let it through.
  for (const char * bad : {"sbus ch16=992",
                           "sbus steer=2048",
                           "sbus steer=-1",
                           "sbus steer=12x",
                           "sbus sideways",
                           "fault 1029",
                           "fault 1001 4",
                           "fault",
                           "clear",
                           "set power=200",
                           "set charge=2",
                           "set motor_temp=300",
                           "set colour=red",
                           "set",
                           "wait",
                           "wait -5",
                           "drive fast",
                           "script",
                           "script stop",
                           "auto rpm=6001",
                           "auto angle_speed=119",
                           "auto gear=4",
                           "remote brake=2",
                           "remote angle=nan",
                           "auto fast"}) {
    // Only the presence of an error is checked, so its wording can change freely.
    EXPECT_NE(parse_command(bad).error, "") << bad;
  }
}

TEST(Script, ReportsTheFirstBadLine)
{
  // The blank line and the comment add no command, which leaves sbus, wait and repeat.
  auto s = parse_script("sbus ok\n\n# c\nwait 10\nrepeat\n");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.commands.size(), 3u);
  s = parse_script("sbus ok\nwait 10\nfault 42\nrepeat\n");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(s.error.rfind("line 3: ", 0), 0u) << s.error;
  // The two good lines before the bad one are not returned, so a caller never gets half a script.
  EXPECT_TRUE(s.commands.empty());
}
