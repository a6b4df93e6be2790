// The radio receiver program as a process: configuration through
// AMENT_PREFIX_PATH, SBUS frames on a pseudo-terminal, commands read back on
// radio_mc_ctrl and the measured angle sent on can_data.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "radio_program.hpp"
#include "sbus_frames.hpp"

using namespace radio_test;
using korvane_testing::Process;

namespace {

const std::string kWaiting = "Waiting for radio control data...";

std::string config_json(const std::string & port, const std::string & rest)
{
  return "{\"serial_port\": \"" + port + "\", " + rest + "}";
}

sbus::Frame sticks_frame(uint16_t ch0, uint16_t ch2, uint16_t ch6, uint16_t ch7,
                         uint8_t flags = 0x00)
{
  sbus::Channels c = sbus_test::all(992);
  c[0] = ch0;
  c[2] = ch2;
  c[6] = ch6;
  c[7] = ch7;
  // Channels the node does not use carry other values: they must not leak in.
  c[1] = 0;
  c[3] = 2047;
  c[5] = 1500;
  return sbus_test::pack(c, flags);
}

bool same(const McCtrl & a, const McCtrl & b)
{
  return a.brake == b.brake && a.gear == b.gear && a.rpm == b.rpm && a.angle == b.angle &&
         a.angle_speed == b.angle_speed && a.sweep == b.sweep;
}

class RadioProgram : public ::testing::Test
{
protected:
  // Starts the program on `config` and waits for it to match the test node.
  void start(const std::optional<std::string> & config)
  {
    prefix_ = std::make_unique<ConfigPrefix>(config);
    prog_ = start_program(*prefix_);
    ASSERT_TRUE(test_.wait_matched()) << prog_->text();
  }

  void TearDown() override
  {
    if (prog_) {
      prog_->send_signal(SIGINT);
      const auto st = prog_->wait_for_exit(10s);
      EXPECT_TRUE(st && st->exited() && st->code() == 0)
        << (st ? st->describe() : "still running") << "\n"
        << prog_->text();
    }
  }

  // Writes `frame` and waits for the command it must give.
  void expect_command(const sbus::Frame & frame, const McCtrl & want, const std::string & what)
  {
    const std::size_t from = test_.count();
    pty_.send(frame);
    EXPECT_TRUE(test_.wait_for([&](const McCtrl & m) { return same(m, want); }, from))
      << what << ": want " << describe(want) << ", " << test_.last_description();
  }

  // After a frame that is not valid: waiting lines, and no command after
  // the first of them (one may still be on its way).
  void expect_stopped(const std::string & what)
  {
    const std::size_t line = prog_->lines().size();
    ASSERT_TRUE(prog_->wait_for_line(kWaiting, 5s, Process::Stream::Both, line)) << what;
    const std::size_t stopped_at = test_.count();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(prog_->wait_for_line(kWaiting, 5s, Process::Stream::Both, prog_->lines().size()))
        << what;
    }
    EXPECT_EQ(test_.count(), stopped_at) << what << ": " << test_.last_description();
  }

  Pty pty_;
  TestNode test_;
  std::unique_ptr<ConfigPrefix> prefix_;
  std::unique_ptr<Process> prog_;
};

const std::string kLimits = "\"rmoctl_para\": {\"mcu_rpm_max\": 3000, \"eps_angle_max\": 30}";

TEST_F(RadioProgram, WaitsForTheFirstValidFrameThenMapsSticksAndSwitches)
{
  // Fractions of integer settings are dropped; keys it does not know and
  // text after the object are left alone.
  start(config_json(pty_.name(),
                    "\"baudrate\": 100000.7, \"rmoctl_para\": {\"mcu_rpm_max\": 3000.9, "
                    "\"eps_angle_max\": 30.0, \"spare\": 1}, \"vid\": \"x\"} trailing text"));
  ASSERT_TRUE(prog_->wait_for_line(kWaiting, 5s));
  const auto out = prog_->lines(Process::Stream::Out);
  const auto first = std::find_if(
    out.begin(), out.end(), [](const std::string & l) { return l.rfind("Serial Port: ", 0) == 0; });
  const std::vector<std::string> head(first, first + std::min<long>(5, out.end() - first));
  EXPECT_EQ(head, (std::vector<std::string>{
                    "Serial Port: " + pty_.name(), "Baudrate: 100000", "MCU RPM Max: 3000",
                    "EPS Angle Max: 30", "Serial port " + pty_.name() + " opened and configured."}))
    << prog_->text();

  // Nothing is published before the first valid frame, however long.
  const std::size_t seen = prog_->count_lines(kWaiting);
  ASSERT_TRUE(prog_->wait_for_line(kWaiting, 5s, Process::Stream::Both, prog_->lines().size()));
  ASSERT_TRUE(prog_->wait_for_line(kWaiting, 5s, Process::Stream::Both, prog_->lines().size()));
  EXPECT_GT(prog_->count_lines(kWaiting), seen);
  EXPECT_EQ(test_.count(), 0u);

  struct Row
  {
    const char * what;
    uint16_t ch0, ch2, ch7;
    McCtrl want;  // sweep is set below
  };
  // Measured angle 0: the rate follows the target angle alone.
  const std::vector<Row> rows = {
    {"gear 192", 992, 992, 192, command(0, 2, 0, 0.0f, 120, false)},
    {"gear 992", 992, 992, 992, command(0, 0, 0, 0.0f, 120, false)},
    {"gear 1792", 992, 992, 1792, command(0, 1, 0, 0.0f, 120, false)},
    {"gear 191", 992, 992, 191, command(0, 0, 0, 0.0f, 120, false)},
    {"gear 993", 992, 992, 993, command(0, 0, 0, 0.0f, 120, false)},
    {"gear 1500", 992, 992, 1500, command(0, 0, 0, 0.0f, 120, false)},
    {"throttle 991", 992, 991, 992, command(1, 0, 0, 0.0f, 120, false)},
    {"throttle 992", 992, 992, 992, command(0, 0, 0, 0.0f, 120, false)},
    {"throttle 993", 992, 993, 992, command(0, 0, 3, 0.0f, 120, false)},
    {"throttle 1392", 992, 1392, 992, command(0, 0, 1500, 0.0f, 120, false)},
    {"throttle 1792", 992, 1792, 992, command(0, 0, 3000, 0.0f, 120, false)},
    {"throttle 2047", 992, 2047, 992, command(0, 0, 3000, 0.0f, 120, false)},
    {"throttle 0", 992, 0, 992, command(1, 0, 0, 0.0f, 120, false)},
    {"steering 1792", 1792, 992, 992, command(0, 0, 0, 30.0f, 1500, false)},
    {"steering 192", 192, 992, 992, command(0, 0, 0, -30.0f, 1500, false)},
    {"steering 2047", 2047, 992, 992, command(0, 0, 0, 39.5625f, 1500, false)},
    {"steering 0", 0, 992, 992, command(0, 0, 0, -37.2f, 1500, false)},
    {"steering 992", 992, 992, 992, command(0, 0, 0, 0.0f, 120, false)},
  };
  // The sweep switch alternates 192 / 1792 / 192 / 992, so that each row's
  // command differs from the one before and cannot be mistaken for it.
  const uint16_t sweep_positions[] = {192, 1792, 192, 992};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint16_t ch6 = sweep_positions[i % 4];
    McCtrl want = rows[i].want;
    want.sweep = ch6 == 192;
    expect_command(sticks_frame(rows[i].ch0, rows[i].ch2, ch6, rows[i].ch7), want,
                   std::string(rows[i].what) + ", sweep " + std::to_string(ch6));
  }
}

TEST_F(RadioProgram, SteeringRateFollowsTheMeasuredAngle)
{
  start(config_json(pty_.name(), "\"baudrate\": 100000, " + kLimits));
  const sbus::Frame centred = sticks_frame(992, 992, 992, 992);
  const sbus::Frame driving = sbus_test::kDriving;  // ch2, ch7 1792, ch6 192
  pty_.send(centred);

  struct Row
  {
    const char * what;
    sbus::Frame frame;
    uint8_t high, low;  // data bytes 3 and 4 of frame 0x401
    McCtrl want;
  };
  // Consecutive rows differ in the rate, so the one before cannot match.
  const std::vector<Row> rows = {
    {"measured 0.0", centred, 0x04, 0x00, command(0, 0, 0, 0.0f, 120, false)},
    {"measured 1.0", centred, 0x04, 0x07, command(0, 0, 0, 0.0f, 137, false)},
    {"measured 10.0", centred, 0x04, 0x46, command(0, 0, 0, 0.0f, 1375, false)},
    {"measured 11.0", centred, 0x04, 0x4D, command(0, 0, 0, 0.0f, 1500, false)},
    {"example, measured 0.0", driving, 0x04, 0x00, command(0, 1, 3000, 0.0f, 120, true)},
    {"example, measured 2.0", driving, 0x04, 0x0E, command(0, 1, 3000, 0.0f, 275, true)},
    {"measured 500.0", driving, 0x11, 0xAC, command(0, 1, 3000, 0.0f, 1500, true)},
    // Exactly -36.0 against -38.0: a fused multiply-subtract would give 274.
    {"target -36, measured -38", sticks_frame(32, 992, 992, 992), 0x02, 0xF6,
     command(0, 0, 0, -36.0f, 275, false)},
  };
  for (const Row & r : rows) {
    const std::size_t from = test_.count();
    test_.send_steering(r.high, r.low);
    pty_.send(r.frame);
    EXPECT_TRUE(test_.wait_for([&](const McCtrl & m) { return same(m, r.want); }, from))
      << r.what << ": want " << describe(r.want) << ", " << test_.last_description();
  }

  // Back to a measured 0.0 with the sticks centred.
  test_.send_steering(0x04, 0x00);
  pty_.send(centred);
  ASSERT_TRUE(test_.wait_for([](const McCtrl & m) { return m.angle_speed == 120; }, test_.count()));
  // Frames that must be ignored, each carrying a measured 10.0 (rate 1375).
  test_.send_can(0x401, {0, 0, 0, 0x04, 0x46}, 4);                 // dlc 4
  test_.send_can(0x402, {0, 0, 0, 0x04, 0x46, 0, 0, 0}, 8);        // another identifier
  test_.send_can(0x401, {0, 0, 0, 0x04}, 5);                       // fewer than 5 data bytes
  test_.send_can(0x0401 | 0x80000000u, {0, 0, 0, 0x04, 0x46}, 5);  // not the id value 0x401
  const std::size_t from = test_.count();
  ASSERT_TRUE(test_.wait_count(from + 15));
  for (std::size_t i = from; i < from + 15; ++i) {
    EXPECT_EQ(test_.at(i).angle_speed, 120) << "message " << i - from;
  }
  // A frame 0x401 longer than 5 bytes is taken.
  test_.send_can(0x401, {0, 0, 0, 0x04, 0x46, 0, 0, 0}, 8);
  EXPECT_TRUE(test_.wait_for([](const McCtrl & m) { return m.angle_speed == 1375; }, test_.count()))
    << test_.last_description();
}

TEST_F(RadioProgram, StopsOnLostFramesAndKeepsPublishingWhenTheLineFallsSilent)
{
  start(config_json(pty_.name(), "\"baudrate\": 100000, " + kLimits));
  const McCtrl driving = command(0, 1, 3000, 0.0f, 120, true);
  expect_command(sbus_test::kDriving, driving, "driving");

  // Frame lost: no more commands, one waiting line per period instead.
  pty_.send(sbus_test::with_flags(sbus_test::kCentred, 0x04));
  expect_stopped("frame lost");

  // Failsafe, and more than 24 bytes without a header, likewise.
  expect_command(sbus_test::kDriving, driving, "driving again");
  pty_.send(sbus_test::with_flags(sbus_test::kCentred, 0x08));
  expect_stopped("failsafe");
  expect_command(sbus_test::kDriving, driving, "driving after failsafe");
  pty_.send(sbus_test::Bytes(25, 0x55));
  expect_stopped("no header");

  // A valid frame, then silence: the last command keeps coming every period.
  expect_command(sbus_test::kDriving, driving, "driving after no header");
  const std::size_t waiting_lines = prog_->count_lines(kWaiting);
  const std::size_t from = test_.count();
  ASSERT_TRUE(test_.wait_count(from + 51, 10s)) << test_.last_description();
  for (std::size_t i = from; i < from + 51; ++i) {
    EXPECT_TRUE(same(test_.at(i), driving)) << describe(test_.at(i));
  }
  EXPECT_EQ(prog_->count_lines(kWaiting), waiting_lines);
  // One every 20 ms: the median spacing of their arrivals within 10 %.
  const double period_ms = test_.median_spacing_ms(from, 50);
  std::printf("period while silent: %.2f ms\n", period_ms);
  EXPECT_NEAR(period_ms, 20.0, 2.0);
}

enum class Port
{
  open_fails,  // opened and refused: the "open" report, then no timer
  not_tried,   // no baud rate was read: the line is never touched
  opens,       // runs the radio with the limits read so far
};

struct FailureCase
{
  const char * name;
  std::optional<std::string> config;  // nullopt: no file; "@PORT@" is the pty
  bool package_found;
  std::string report;  // part of the stderr line; "@CONFIG@" is the file's path
  bool config_lines;   // the four settings are printed
  Port port;
  uint16_t full_rpm = 0;  // with Port::opens: rpm at full throttle
};

void PrintTo(const FailureCase & c, std::ostream * os) { *os << c.name; }

class ConfigurationFailure : public RadioProgram, public ::testing::WithParamInterface<FailureCase>
{
};

std::string substitute(std::string s, const std::string & token, const std::string & value)
{
  const auto at = s.find(token);
  return at == std::string::npos ? s : s.replace(at, token.size(), value);
}

TEST_P(ConfigurationFailure, ReportedAndTheNodeRunsOn)
{
  const FailureCase & c = GetParam();
  std::optional<std::string> config;
  if (c.config) {
    config = substitute(*c.config, "@PORT@", pty_.name());
  }
  prefix_ = std::make_unique<ConfigPrefix>(config);
  prog_ = c.package_found ? start_program(*prefix_) : start_program(prefixes_without_radio_ctrl());
  ASSERT_TRUE(test_.wait_matched()) << prog_->text();

  const std::string report = substitute(c.report, "@CONFIG@", prefix_->config_path());
  ASSERT_TRUE(prog_->wait_for_line(report, 5s, Process::Stream::Err)) << prog_->text();
  EXPECT_EQ(prog_->count_lines("Serial Port: ", Process::Stream::Out), c.config_lines ? 1u : 0u)
    << prog_->text();

  if (c.port == Port::opens) {
    // Limits not read are zero: no steering angle, and no speed unless the
    // rpm limit was read.
    ASSERT_TRUE(prog_->wait_for_line("Serial port " + pty_.name() + " opened and configured.", 5s))
      << prog_->text();
    expect_command(sticks_frame(1792, 1792, 192, 1792), command(0, 1, c.full_rpm, 0.0f, 120, true),
                   "limits read so far");
  } else {
    ASSERT_TRUE(prog_->wait_for_line("Failed to open serial port!", 5s)) << prog_->text();
    EXPECT_EQ(prog_->count_lines("open: ", Process::Stream::Err),
              c.port == Port::open_fails ? 1u : 0u)
      << prog_->text();
    EXPECT_EQ(prog_->count_lines(" opened and configured."), 0u) << prog_->text();
    // No timer: a frame on the line gives neither a command nor a waiting line.
    pty_.send(sbus_test::kDriving);
    test_.send_steering(0x04, 0x07);
    const std::size_t lines = prog_->lines().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(test_.count(), 0u);
    EXPECT_EQ(prog_->count_lines(kWaiting), 0u);
    EXPECT_EQ(prog_->lines().size(), lines) << prog_->text();
  }
  EXPECT_TRUE(prog_->running());
}

const std::string kPort = "\"serial_port\": \"@PORT@\", \"baudrate\": 100000";

std::string with_baudrate(const std::string & baudrate)
{
  return "{\"serial_port\": \"@PORT@\", \"baudrate\": " + baudrate + ", " + kLimits + "}";
}

std::string with_limits(const std::string & rpm_max, const std::string & angle_max)
{
  return "{" + kPort + ", \"rmoctl_para\": {\"mcu_rpm_max\": " + rpm_max +
         ", \"eps_angle_max\": " + angle_max + "}}";
}

// The failure lines of values that do not fit their fields, up to the value.
const std::string kBadBaudrate =
  "Error parsing config: baudrate must be a number from 1 to 2147483647, got ";
const std::string kBadRpmMax =
  "Error parsing config: rmoctl_para.mcu_rpm_max must be a number from 0 to 65535, got ";
const std::string kBadAngleMax =
  "Error parsing config: rmoctl_para.eps_angle_max must be a number from -3.40282e+38 to "
  "3.40282e+38, got ";

INSTANTIATE_TEST_SUITE_P(
  Cases, ConfigurationFailure,
  ::testing::Values(
    FailureCase{"no_file", std::nullopt, true, "Failed to open config file: @CONFIG@", false,
                Port::open_fails},
    FailureCase{"package_not_found", std::nullopt, false, "Error parsing config: ", false,
                Port::open_fails},
    FailureCase{"not_json", std::string("{\"serial_port\": \"@PORT@\", // comment\n}"), true,
                "Error parsing config: ", false, Port::open_fails},
    FailureCase{"port_not_a_string",
                std::string("{\"serial_port\": 5, \"baudrate\": 100000, " + kLimits + "}"), true,
                "Error parsing config: ", false, Port::open_fails},
    FailureCase{"no_baudrate", std::string("{\"serial_port\": \"@PORT@\", " + kLimits + "}"), true,
                "Error parsing config: ", false, Port::not_tried},
    FailureCase{"baudrate_beyond_int", with_baudrate("1e20"), true, kBadBaudrate + "1e+20", false,
                Port::not_tried},
    FailureCase{"baudrate_wraps", with_baudrate("99999999999"), true, kBadBaudrate + "99999999999",
                false, Port::not_tried},
    FailureCase{"baudrate_negative", with_baudrate("-9600"), true, kBadBaudrate + "-9600", false,
                Port::not_tried},
    FailureCase{"baudrate_below_one", with_baudrate("0.5"), true, kBadBaudrate + "0.5", false,
                Port::not_tried},
    FailureCase{"no_limits", "{" + kPort + "}", true, "Error parsing config: ", false, Port::opens},
    FailureCase{"limits_not_an_object", "{" + kPort + ", \"rmoctl_para\": 3}", true,
                "Error parsing config: ", false, Port::opens},
    FailureCase{"limit_is_a_string", with_limits("\"3000\"", "30"), true, kBadRpmMax + "\"3000\"",
                false, Port::opens},
    FailureCase{"rpm_max_beyond_int", with_limits("1e12", "30"), true,
                kBadRpmMax + "1000000000000.0", false, Port::opens},
    FailureCase{"rpm_max_beyond_rpm", with_limits("65536", "30"), true, kBadRpmMax + "65536", false,
                Port::opens},
    FailureCase{"rpm_max_negative", with_limits("-1", "30"), true, kBadRpmMax + "-1", false,
                Port::opens},
    FailureCase{"angle_max_beyond_float", with_limits("65535.9", "-1e300"), true,
                kBadAngleMax + "-1e+300", false, Port::opens, 65535},
    FailureCase{"no_such_device",
                std::string("{\"serial_port\": \"/nonexistent/ttySBUS\", \"baudrate\": 100000, " +
                            kLimits + "}"),
                true, "open: ", true, Port::open_fails}),
  [](const auto & info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char ** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Test programs running side by side stay in domains of their own.
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  rclcpp::init(argc, argv);
  const int result = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return result;
}
