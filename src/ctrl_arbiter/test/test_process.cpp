// The child-process helper shared by the program tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "korvane_testing/process.hpp"

using korvane_testing::Process;
using namespace std::chrono_literals;

namespace {

// True while `pid` exists and is not a zombie.
bool alive(pid_t pid)
{
  // The line starts with pid, command name and state, so two skips reach the state. This relies on
  // a name without spaces, such as sleep. Once the process has been reaped the file cannot be
  // opened, and the read fails.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  if (!(stat >> skip >> skip >> state)) {
    return false;
  }
  return state != "Z" && state != "X";
}

}  // namespace

TEST(Process, CapturesStreamsEnvCwdAndExitCode)
{
  Process p({"sh", "-c", "echo out1; echo err1 >&2; echo \"$KT_VAR\"; pwd; printf tail; exit 3"},
            {{"KT_VAR", "from-test"}, {"HOME", "/nonexistent-home"}}, "/tmp");
  auto st = p.wait_for_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code(), 3);
  // Exit and end of output are separate waits: the child can be gone while its last bytes are
  // still in the pipes.
  ASSERT_TRUE(p.wait_for_output_end(5s));
  // The unterminated "tail" counts as a line and comes back with a newline added.
  EXPECT_EQ(p.text(Process::Stream::Out), "out1\nfrom-test\n/tmp\ntail\n");
  EXPECT_EQ(p.text(Process::Stream::Err), "err1\n");
  EXPECT_EQ(p.lines().size(), 5u);
  // Matches substrings across both streams: out1 and err1.
  EXPECT_EQ(p.count_lines("1"), 2u);

  Process env({"sh", "-c", "echo \"$HOME\""}, {{"HOME", "/nonexistent-home"}});
  EXPECT_TRUE(env.wait_for_line("/nonexistent-home", 5s, Process::Stream::Out));
}

TEST(Process, WaitsForLinesWhileRunning)
{
  Process p({"sh", "-c", "echo ready; echo ready again >&2; echo x; sleep 30"});
  auto first = p.wait_for_line("ready", 5s);
  ASSERT_TRUE(first);
  // "ready again" also contains "ready", so the search resumes one past the first hit, whichever
  // stream arrived first.
  auto second = p.wait_for_line("ready", 5s, Process::Stream::Both, *first + 1);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  EXPECT_TRUE(p.wait_for_line("again", 5s, Process::Stream::Err));
  EXPECT_TRUE(p.running());

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_for_line("never printed", 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_FALSE(p.wait_for_exit(50ms));
}

TEST(Process, GivesUpOnLineWhenOutputEnds)
{
  Process p({"sh", "-c", "echo only"});
  const auto t0 = std::chrono::steady_clock::now();
  // The end of output must cut the 30 s wait short, hence the 10 s bound below.
  EXPECT_FALSE(p.wait_for_line("never printed", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, SignalsAndReportsTheirEffect)
{
  // The shell must get SIGINT even if the test runner ignores it.
  Process trap(
    {"sh", "-c", "trap 'echo got-int; exit 7' INT; echo armed; while :; do sleep 0.05; done"});
  // Before the trap is set, SIGINT would kill the shell instead of giving exit code 7.
  ASSERT_TRUE(trap.wait_for_line("armed", 5s));
  ASSERT_TRUE(trap.send_signal(SIGINT));
  auto st = trap.wait_for_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 7);
  EXPECT_TRUE(trap.wait_for_line("got-int", 5s));
  EXPECT_FALSE(trap.send_signal(SIGINT));  // already reaped

  Process sleeper({"sleep", "30"});
  ASSERT_TRUE(sleeper.send_signal(SIGTERM));
  st = sleeper.wait_for_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled());
  EXPECT_EQ(st->signal(), SIGTERM);
  EXPECT_EQ(st->describe().rfind("killed by signal 15", 0), 0u) << st->describe();
}

TEST(Process, ThrowsWhenProgramCannotStart)
{
  EXPECT_THROW(Process({"/nonexistent/program"}), std::runtime_error);
  EXPECT_THROW(Process({"korvane-no-such-program-in-path"}), std::runtime_error);
  // The program exists here; only the working directory is bad.
  EXPECT_THROW(Process({"true"}, {}, "/nonexistent-dir"), std::runtime_error);
  EXPECT_THROW(Process({}), std::runtime_error);
}

TEST(Process, DestructionKillsChildAndItsGroup)
{
  pid_t child = 0, grandchild = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The grandchild keeps the output pipes open after the child dies.
    Process p({"sh", "-c", "sleep 30 & echo gc $!; exec sleep 30"});
    ASSERT_TRUE(p.wait_for_line("gc ", 5s));
    // Drops the three characters of "gc " to leave the background sleep's pid.
    grandchild = std::stoi(p.lines().front().substr(3));
    // The exec makes this pid the second sleep itself, not a waiting shell.
    child = p.pid();
    ASSERT_TRUE(alive(grandchild));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(alive(child));
  // The grandchild is not ours to reap, so its end may show later than the child's; poll for up to
  // 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && alive(grandchild); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive(grandchild));
}
