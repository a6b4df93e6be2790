// The CAN bridge program end to end on a real vcan bus (inside User-Mode Linux on
// kernels without SocketCAN): can-utils and a raw socket play the vehicle, a ROS
// node of the test publishes mc_ctrl and listens on can_data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can_test_peer.hpp"
#include "mc_program.hpp"

namespace {

using namespace std::chrono_literals;
using mc_test::Candump;
using mc_test::ConfigPrefix;
using mc_test::McProgram;
using mc_test::RawSocket;
using mc_test::RosPeer;

// Starts the bridge as a process of its own for each scenario and judges it by three outputs: the
// frames candump logs, the messages on can_data and the lines it prints. The log is opened before
// the program when the test counts frames, and a marker frame closes it after the program has
// ended, so the counts cover the whole run. Positions in the log separate what came before an
// event from what came after. All scenarios share one bus and one ROS context, which main sets up.
const char * kSafeMcu = "0CF1051E#0000010400000000";
const char * kSafeEps = "469#2000000400001430";
const std::string kVcan0Config = R"({"can_dev": "vcan0"})";

// Frames candump printed from line `from` on, optionally only those of one identifier.
std::vector<mc_test::DumpLine> dumped(const Candump & dump, const std::string & id_prefix = "",
                                      std::size_t from = 0)
{
  std::vector<mc_test::DumpLine> r;
  const auto lines = dump.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    // Lines that do not parse as a frame are skipped, but `from` still counts them: it is an index
    // into dump.lines(), not into the result.
    if (auto d = mc_test::parse_dump_line(lines[i])) {
      // An empty prefix matches every frame.
      if (d->frame.rfind(id_prefix, 0) == 0) {
        r.push_back(*d);
      }
    }
  }
  return r;
}

// The median keeps one scheduling stall from deciding the result: gaps of 50, 50 and 200 ms give
// 50, where the mean would give 100.
double median_period_ms(const std::vector<mc_test::DumpLine> & lines)
{
  std::vector<double> d;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    d.push_back((lines[i].t - lines[i - 1].t) * 1000.0);
  }
  // Fewer than two lines leave no gap; the 0 then fails the lower bound in the caller.
  if (d.empty()) {
    return 0;
  }
  // Only the middle element has to be in place, so a full sort is not needed. With an even count
  // it is the upper middle one: four gaps give d[2].
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  return d[d.size() / 2];
}

// Inside User-Mode Linux every timer wake-up is a host signal and a guest
// context switch (about 100 us each) on a host shared with other builds, so a
// tick there lands later and less evenly: the bound is 20 % there, 10 % elsewhere.
double period_tolerance() { return mc_test::inside_user_mode_linux() ? 0.20 : 0.10; }

// The median spacing of `lines` (candump's kernel timestamps) within the tolerance.
void expect_period(const std::vector<mc_test::DumpLine> & lines, double nominal_ms,
                   std::size_t min_intervals, const char * what)
{
  ASSERT_GE(lines.size(), min_intervals + 1) << what;
  const double median = median_period_ms(lines);
  std::printf("%s: median period %.1f ms over %zu intervals\n", what, median, lines.size() - 1);
  EXPECT_NEAR(median, nominal_ms, nominal_ms * period_tolerance()) << what;
}

// The ASSERT guards the dereference of st, but it returns from this helper only; the calling test
// carries on after a failure.
void expect_clean_exit(McProgram & mc)
{
  const auto st = mc.interrupt();
  ASSERT_TRUE(st) << "no exit after SIGINT\n" << mc.proc().text();
  EXPECT_TRUE(st->exited() && st->code() == 0) << st->describe() << "\n" << mc.proc().text();
}

TEST(McProgram, NoCommandSendsTheSafeFramesAndEnablesTheVcuOnce)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer));
  ConfigPrefix prefix(kVcan0Config);
  McProgram mc(prefix);
  ASSERT_TRUE(mc.wait_for_line("[VCU] CAN control enabled")) << mc.proc().text();
  // About two seconds of frames.
  for (int i = 0; i < 500 && dumped(dump, "0CF1051E#").size() < 41; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  expect_clean_exit(mc);
  ASSERT_TRUE(dump.mark(peer));

  const auto mcu = dumped(dump, "0CF1051E#");
  const auto eps = dumped(dump, "469#");
  ASSERT_GE(mcu.size(), 20u) << dump.text();
  ASSERT_GE(eps.size(), 20u) << dump.text();
  for (const auto & l : mcu) EXPECT_EQ(l.frame, kSafeMcu);
  for (const auto & l : eps) EXPECT_EQ(l.frame, kSafeEps);
  const auto enable = dumped(dump, "210#");
  ASSERT_EQ(enable.size(), 1u) << dump.text();
  EXPECT_EQ(enable[0].frame, "210#0100000000000000");
  EXPECT_TRUE(dumped(dump, "211#").empty()) << dump.text();
  EXPECT_TRUE(dumped(dump, "212#").empty()) << dump.text();
  EXPECT_EQ(mc.proc().count_lines("[VCU] CAN control enabled"), 1u);
  EXPECT_EQ(mc.proc().count_lines("[VCU] Sweep mode"), 0u);
  expect_period(mcu, 50.0, 40, "motor-controller frames");
  expect_period(eps, 50.0, 40, "steering frames");
}

// The vehicle-controller tick sends a frame only when the sweep flag changes:
// the test flips the flag as soon as it sees each change on the bus, well
// within one tick, so that every tick sends one.
TEST(McProgram, VcuTickSeesEverySweepChange)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer));
  RosPeer ros;
  ConfigPrefix prefix(kVcan0Config);
  McProgram mc(prefix);
  ASSERT_TRUE(ros.wait_for_program()) << mc.proc().text();

  bool sweep = true;
  std::size_t from = 0;
  for (int i = 0; i < 21; ++i) {
    ros.start_stream(mc_test::command(0, 1, 1500, 10.0f, 600, sweep));
    const auto seen = dump.wait_for(sweep ? "211#01" : "211#00", 20000ms, from);
    ASSERT_TRUE(seen) << "change " << i << "\n" << dump.text();
    from = *seen + 1;
    sweep = !sweep;
  }
  ros.stop_stream();
  expect_clean_exit(mc);
  ASSERT_TRUE(dump.mark(peer));
  expect_period(dumped(dump, "211#"), 100.0, 20, "sweep changes");
}

TEST(McProgram, CommandStreamDrivesTheFramesAndItsEndGivesTheSafeCommand)
{
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer));
  RosPeer ros;
  ConfigPrefix prefix(kVcan0Config);
  McProgram mc(prefix);
  ASSERT_TRUE(ros.wait_for_program()) << mc.proc().text();

  ros.start_stream(mc_test::command(0, 1, 1500, 10.0f, 600, true));
  // 1500 is 0x05DC and goes out low byte first, as DC 05.
  ASSERT_TRUE(dump.wait_for("0CF1051E#DC05010100000000", 20000ms)) << dump.text();
  // Against the safe frame, angle 10.0 moves 0400 up by 70 to 0446, and rate 600 gives 0x64 (100)
  // where 120 gives 0x14 (20). The last byte is the XOR of the others: 20 ^ 04 ^ 46 ^ 64 = 06.
  ASSERT_TRUE(dump.wait_for("469#2000000446006406")) << dump.text();
  const auto on1 = dump.wait_for("211#0164646464646464");
  const auto on2 = dump.wait_for("212#6464646464646464");
  ASSERT_TRUE(on1 && on2) << dump.text();
  EXPECT_LT(*on1, *on2);
  ASSERT_TRUE(mc.wait_for_line("[VCU] Sweep mode activated")) << mc.proc().text();
  // A few more 100 ms ticks with sweep unchanged.
  std::this_thread::sleep_for(400ms);
  // The sweep frames are sent on a change, not on every tick, so the count has to stay at one.
  EXPECT_EQ(dumped(dump, "211#").size(), 1u) << dump.text();

  ros.stop_stream();
  // Safe frames may already be in the log from before the first command arrived. Waiting from this
  // position keeps those from satisfying the two waits below.
  const std::size_t at_stop = dump.lines().size();
  ASSERT_TRUE(dump.wait_for(kSafeMcu, 5000ms, at_stop)) << dump.text();
  ASSERT_TRUE(dump.wait_for(kSafeEps, 5000ms, at_stop)) << dump.text();
  ASSERT_TRUE(dump.wait_for("211#0000000000000000")) << dump.text();
  ASSERT_TRUE(dump.wait_for("212#0000000000000000")) << dump.text();
  ASSERT_TRUE(mc.wait_for_line("[VCU] Sweep mode deactivated")) << mc.proc().text();
  std::this_thread::sleep_for(400ms);
  expect_clean_exit(mc);
  ASSERT_TRUE(dump.mark(peer));

  // Once the safe command shows, it stays; one pair of sweeping frames each way.
  const auto after = dumped(dump, "0CF1051E#", at_stop);
  // Frames of the last command may still follow at_stop until it goes stale, so the check starts
  // at the first safe frame.
  const auto first_safe =
    std::find_if(after.begin(), after.end(), [](const auto & l) { return l.frame == kSafeMcu; });
  ASSERT_NE(first_safe, after.end());
  for (auto it = first_safe; it != after.end(); ++it) EXPECT_EQ(it->frame, kSafeMcu);
  // One frame for sweep on and one for sweep off.
  EXPECT_EQ(dumped(dump, "211#").size(), 2u) << dump.text();
  EXPECT_EQ(dumped(dump, "212#").size(), 2u) << dump.text();
  EXPECT_EQ(dumped(dump, "210#").size(), 1u) << dump.text();
}

TEST(McProgram, BusFramesAreRepublishedOnCanDataButNotItsOwn)
{
  RosPeer ros;
  ConfigPrefix prefix(kVcan0Config);
  McProgram mc(prefix);
  ASSERT_TRUE(ros.wait_for_program()) << mc.proc().text();
  // Both sides must have matched before a message can arrive: probe until one does.
  bool matched = false;
  // Gives up after 100 probes of 200 ms each, about 20 seconds.
  for (int i = 0; i < 100 && !matched; ++i) {
    ASSERT_TRUE(mc_test::cansend("7FC#"));
    matched = ros.wait_for_frame(0x7FC, 200ms).has_value();
  }
  ASSERT_TRUE(matched) << mc.proc().text();

  const std::size_t from = ros.count();
  ASSERT_TRUE(mc_test::cansend("0CF11E05#0102030405060708"));
  ASSERT_TRUE(mc_test::cansend("401#112233"));
  ASSERT_TRUE(mc_test::cansend("123#"));
  ASSERT_TRUE(mc_test::cansend("1821E5F1#R"));

  // Identifiers arrive without the SocketCAN flag bits: the extended frame is found as plain
  // 0x0CF11E05, and the remote request below as 0x1821E5F1.
  const auto ext = ros.wait_for_frame(0x0CF11E05, 5000ms, from);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->dlc, 8);
  EXPECT_EQ(ext->data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto std3 = ros.wait_for_frame(0x401, 5000ms, from);
  ASSERT_TRUE(std3);
  EXPECT_EQ(std3->dlc, 3);
  EXPECT_EQ(std3->data, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  const auto empty = ros.wait_for_frame(0x123, 5000ms, from);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dlc, 0);
  EXPECT_TRUE(empty->data.empty());
  const auto rtr = ros.wait_for_frame(0x1821E5F1, 5000ms, from);
  ASSERT_TRUE(rtr);
  EXPECT_EQ(rtr->dlc, 0);

  expect_clean_exit(mc);
  // By now the bridge had written dozens of command frames: none came back.
  for (const auto & f : ros.frames()) {
    EXPECT_TRUE(f.id != 0x0CF1051E && f.id != 0x469 && f.id != 0x210 && f.id != 0x211 &&
                f.id != 0x212)
      << std::hex << f.id;
  }
}

// Puts a frame on the bus every millisecond until destroyed.
class FrameStream
{
public:
  FrameStream()
    : thread_([this] {
        while (running_) {
          sock_.send(0x7FE, {1, 2, 3});
          std::this_thread::sleep_for(1ms);
        }
      })
  {
  }
  ~FrameStream()
  {
    running_ = false;
    thread_.join();
  }
  FrameStream(const FrameStream &) = delete;
  FrameStream & operator=(const FrameStream &) = delete;

private:
  RawSocket sock_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Writes `text` into the pipe at `path` once its reader has opened it.
bool write_to_reader(const std::string & path, const std::string & text)
{
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int fd;
  while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Frames keep arriving while the program stops, so its receive thread has work
// up to the moment it is stopped. glibc is told to overwrite freed memory at
// once (no per-thread cache, a perturb byte): a receive thread that outlives
// main's context record then follows wild pointers and crashes, instead of
// using stale ones that happen to be intact.
TEST(McProgram, ReceiveThreadStopsBeforeMainReleasesWhatItReads)
{
  struct Case
  {
    const char * name;
    bool before_hook;  // the stop arrives while the configuration is read
  };
  const Case cases[] = {{"interrupt while running", false},
                        {"interrupt before the shutdown hook exists", true}};
  for (const auto & c : cases) {
    FrameStream frames;
    ConfigPrefix prefix(c.before_hook ? std::nullopt : std::optional<std::string>(kVcan0Config));
    if (c.before_hook) {
      // Reading the configuration from a pipe holds the program after init and
      // before its driver, timers and hook exist, until the test writes it.
      ASSERT_EQ(::mkfifo(prefix.config_path().c_str(), 0600), 0);
    }
    McProgram mc(prefix,
                 {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165"}});
    std::optional<korvane_testing::ExitStatus> st;
    if (c.before_hook) {
      ASSERT_TRUE(mc.wait_for_line("Starting mc package...")) << mc.proc().text();
      ASSERT_TRUE(mc.proc().send_signal(SIGINT));
      // The program's signal thread shuts its context down; nothing shows when.
      // Too short a pause could only hide a fault, never fail a good program.
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(write_to_reader(prefix.config_path(), kVcan0Config)) << mc.proc().text();
      st = mc.proc().wait_for_exit(20000ms);
    } else {
      ASSERT_TRUE(mc.wait_for_line("[VCU] CAN control enabled")) << mc.proc().text();
      st = mc.interrupt();
    }
    ASSERT_TRUE(st) << c.name << ": still running\n" << mc.proc().text();
    EXPECT_TRUE(st->exited() && st->code() == 0) << c.name << ": " << st->describe() << "\n"
                                                 << mc.proc().text();
  }
}

struct FailedStart
{
  const char * name;
  std::optional<std::string> config;
  std::string config_line;  // "" when the configuration is fine
  std::string device;       // in "Failed to open CAN interface: "
};

// A bad configuration does not end the program at once: it goes on to open an interface with an
// empty name. All four rows therefore expect the ioctl error and then the open error, with the
// configuration error ahead of both where there is one.
TEST(McProgram, StartFailuresExit255WithoutSendingAnything)
{
  const std::vector<FailedStart> cases = {
    {"can_dev missing", R"({"can": "vcan0"})", "Failed to load config: ", ""},
    {"file absent", std::nullopt, "Failed to open config file: ", ""},
    {"malformed", R"({"can_dev": "vcan0")", "Failed to load config: ", ""},
    {"unknown interface", R"({"can_dev": "vcan7"})", "", "vcan7"},
  };
  RawSocket peer;
  Candump dump;
  ASSERT_TRUE(dump.ready(peer));
  for (const auto & c : cases) {
    ConfigPrefix prefix(c.config);
    McProgram mc(prefix);
    const auto st = mc.proc().wait_for_exit(20000ms);
    ASSERT_TRUE(st) << c.name << ": still running\n" << mc.proc().text();
    // The exit can be seen before the last output has been read, so the text is taken only after
    // the output has ended.
    mc.proc().wait_for_output_end(2000ms);
    const std::string out = mc.proc().text();
    EXPECT_TRUE(st->exited() && st->code() == 255) << c.name << ": " << st->describe();

    const auto lines = mc.proc().lines();
    // Gives the index of the first line holding the text, or -1. The result is signed so that a
    // missing line compares below every real index and fails the order checks.
    auto find = [&](const std::string & needle) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
      }
      return -1L;
    };
    const long ioctl = find("ioctl: No such device");
    const long failed = find("Failed to open CAN interface: " + c.device);
    EXPECT_GE(ioctl, 0) << c.name << "\n" << out;
    EXPECT_GT(failed, ioctl) << c.name << "\n" << out;
    if (!c.config_line.empty()) {
      const long cfg = find(c.config_line);
      EXPECT_GE(cfg, 0) << c.name << "\n" << out;
      EXPECT_LT(cfg, ioctl) << c.name << "\n" << out;
    }
    if (!c.config) {
      EXPECT_GE(find("Failed to open config file: " + prefix.config_path()), 0) << out;
    }
    // With an empty device the search text is only the fixed part and would match a line naming
    // any interface, so the end of the line is checked too.
    if (c.device.empty()) {
      // The interface name is empty: the line ends right after the colon.
      const std::string & l = lines[static_cast<std::size_t>(std::max(failed, 0L))];
      EXPECT_EQ(l.substr(l.size() - std::string("interface: ").size()), "interface: ") << l;
    }
  }
  ASSERT_TRUE(dump.mark(peer));
  // The log's own 7FD markers are the only frames allowed here.
  for (const auto & l : dumped(dump)) {
    EXPECT_EQ(l.frame.rfind("7FD#", 0), 0u) << "sent by a failed start: " << l.frame;
  }
}

}  // namespace

int main(int argc, char ** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ::setenv("ROS_DOMAIN_ID", mc_test::domain_id().c_str(), 1);
  // The domain must be in the environment before this call, which reads it when it creates the
  // context.
  rclcpp::init(argc, argv);
  const int r = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return r;
}
