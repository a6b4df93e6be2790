// ROS arguments as launch files pass them: topic, node-name and namespace remapping,
// parameters files, and one-line errors for what cannot be honoured.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "builtin_interfaces/msg/time.hpp"
#include "helpers.hpp"
#include "korvane_testing/process.hpp"
#include "rclcpp/rclcpp.hpp"

using builtin_interfaces::msg::Time;
using korvane_testing::Process;
using namespace std::chrono_literals;

namespace {

// A context initialised from "prog --ros-args ARGS...".
rclcpp::Context::SharedPtr init_context(const std::vector<std::string> & ros_args)
{
  // "prog" takes the place of argv[0], the program name.
  std::vector<std::string> strings{"prog", "--ros-args"};
  strings.insert(strings.end(), ros_args.begin(), ros_args.end());
  // These pointers lead into `strings`, which must not change from here on: growing it could move
  // the texts.
  std::vector<const char *> argv;
  for (const auto & s : strings) {
    argv.push_back(s.c_str());
  }
  auto context = std::make_shared<rclcpp::Context>();
  // Parse errors leave as exceptions, which the test of rejected arguments relies on. On success
  // the caller shuts the context down.
  context->init(static_cast<int>(argv.size()), argv.data());
  return context;
}

// A file with the given text, removed again at the end of the test.
class TempFile
{
public:
  explicit TempFile(const std::string & text)
  {
    // The process id keeps parallel test runs apart, and the counter keeps the files of one
    // process apart.
    static int count = 0;
    path_ = "/tmp/rclcpp_test_params_" + std::to_string(::getpid()) + "_" +
            std::to_string(++count) + ".yaml";
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement, before a parser can open it.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // A copy would remove the file while the other object still names it.
  TempFile(const TempFile &) = delete;
  TempFile & operator=(const TempFile &) = delete;

  const std::string & path() const { return path_; }

private:
  std::string path_;
};

// Each case builds the node "talker" in a context of its own and compares its names, then creates
// a publisher and a subscription for each written topic to see where they end up.
TEST(Arguments, RemappingNamesTheNodeAndItsTopics)
{
  struct Case
  {
    const char * what;
    std::vector<std::string> global;
    std::vector<std::string> local;  // node options, tried first
    std::string code_ns;             // as the program writes it
    std::string name, ns, logger;
    std::vector<std::pair<std::string, std::string>> topics;  // as written -> resolved
  };
  const Case cases[] = {
    {"no rules",
     {},
     {},
     "",
     "talker",
     "/",
     "talker",
     {{"chatter", "/chatter"}, {"~/state", "/talker/state"}, {"/abs", "/abs"}}},
    {"namespace: relative and ~ names move, absolute ones stay",
     {"-r", "__ns:=/robot/left"},
     {},
     "",
     "talker",
     "/robot/left",
     "robot.left.talker",
     {{"chatter", "/robot/left/chatter"},
      {"~/state", "/robot/left/talker/state"},
      {"/abs", "/abs"}}},
    {"namespace replaces the program's own",
     {"-r", "__ns:=/robot"},
     {},
     "code_ns",
     "talker",
     "/robot",
     "robot.talker",
     {{"chatter", "/robot/chatter"}}},
    {"node name",
     {"-r", "__node:=speaker"},
     {},
     "",
     "speaker",
     "/",
     "speaker",
     {{"~/state", "/speaker/state"}, {"chatter", "/chatter"}}},
    {"node name, older spelling",
     {"--remap", "__name:=speaker"},
     {},
     "",
     "speaker",
     "/",
     "speaker",
     {}},
    {"rules for another node are left alone",
     {"-r", "other:__node:=wrong", "-r", "talker:__node:=speaker", "-r", "other:__ns:=/x", "-r",
      "other:chatter:=/wrong"},
     {},
     "",
     "speaker",
     "/",
     "speaker",
     {{"chatter", "/chatter"}}},
    {"topics: relative, absolute and ~ rules",
     {"-r", "chatter:=/remapped", "-r", "/abs:=rel", "-r", "~/state:=/status"},
     {},
     "",
     "talker",
     "/",
     "talker",
     {{"chatter", "/remapped"},
      {"/chatter", "/remapped"},
      {"/abs", "/rel"},
      {"~/state", "/status"},
      {"other", "/other"}}},
    {"topic rules read in the remapped namespace",
     {"-r", "__ns:=/robot", "-r", "chatter:=talk", "-r", "/abs:=~/abs"},
     {},
     "",
     "talker",
     "/robot",
     "robot.talker",
     {{"chatter", "/robot/talk"}, {"/chatter", "/chatter"}, {"/abs", "/robot/talker/abs"}}},
    {"node-specific topic rule, first match wins",
     {"-r", "other:chatter:=/wrong", "-r", "talker:chatter:=/mine", "-r", "chatter:=/later"},
     {},
     "",
     "talker",
     "/",
     "talker",
     {{"chatter", "/mine"}}},
    {"topic-only and service-only rules",
     {"-r", "rosservice://chatter:=/service", "-r", "rostopic://state:=/topic"},
     {},
     "",
     "talker",
     "/",
     "talker",
     {{"chatter", "/chatter"}, {"state", "/topic"}}},
    {"node-local rules before global ones",
     {"-r", "__node:=global", "-r", "chatter:=/global"},
     {"--ros-args", "-r", "__node:=local", "-r", "chatter:=/local"},
     "",
     "local",
     "/",
     "local",
     {{"chatter", "/local"}}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    // A new context for each case keeps the rules of one case out of the next.
    auto context = init_context(c.global);
    auto node = std::make_shared<rclcpp::Node>(
      "talker", c.code_ns, rclcpp::NodeOptions().context(context).arguments(c.local));
    // The expected side is a std::string, so this compares text and not pointers.
    EXPECT_EQ(node->get_name(), c.name);
    EXPECT_EQ(node->get_namespace(), c.ns);
    // The root namespace counts as empty here, or the expected name would start with two slashes.
    EXPECT_EQ(node->get_fully_qualified_name(), (c.ns == "/" ? "" : c.ns) + "/" + c.name);
    EXPECT_EQ(node->get_logger().get_name(), c.logger);
    for (const auto & [written, resolved] : c.topics) {
      // The publisher is a temporary, but it lives until the comparison is done, and so does the
      // name it returns.
      EXPECT_EQ(node->create_publisher<Time>(written, 1)->get_topic_name(), resolved) << written;
      EXPECT_EQ(
        node->create_subscription<Time>(written, 1, [](std::shared_ptr<Time>) {})->get_topic_name(),
        resolved)
        << written;
    }
    context->shutdown("case over");
  }
}

// With global arguments off, Node::init leaves its global set empty, so neither the name rule nor
// the topic rule of the context reaches the node.
TEST(Arguments, GlobalRulesCanBeTurnedOffForANode)
{
  auto context = init_context({"-r", "__node:=speaker", "-r", "chatter:=/remapped"});
  auto node = std::make_shared<rclcpp::Node>(
    "talker", rclcpp::NodeOptions().context(context).use_global_arguments(false));
  EXPECT_STREQ(node->get_name(), "talker");
  EXPECT_STREQ(node->create_publisher<Time>("chatter", 1)->get_topic_name(), "/chatter");
  context->shutdown("test over");
}

TEST(Arguments, ParametersFilesAreReadAndUseSimTimeAppliesToTheNodesItNames)
{
  // The file names nodes in both ways: "/robot/talker" as one key, and "robot" with "listener"
  // nested below it for /robot/listener. The entry for every node has no use_sim_time, only a
  // number and a nested map that must not get in the way.
  const TempFile file(
    "/**:\n"
    "  ros__parameters:\n"
    "    rate: 10\n"
    "    nested: {list: [1, 2], name: x}\n"
    "/robot/talker:\n"
    "  ros__parameters:\n"
    "    use_sim_time: true\n"
    "robot:\n"
    "  listener:\n"
    "    ros__parameters:\n"
    "      use_sim_time: false\n");
  struct Case
  {
    std::vector<std::string> args;
    const char * node;
    bool sim_time;
  };
  const Case cases[] = {
    {{"--params-file", file.path(), "-r", "__ns:=/robot"}, "talker", true},
    {{"--params-file", file.path(), "-r", "__ns:=/robot"}, "listener", false},
    {{"--params-file", file.path()}, "talker", false},  // /talker is not named
    {{"-p", "use_sim_time:=true", "--params-file", file.path(), "-r", "__ns:=/robot"},
     "listener",
     false},  // a value for the node by name beats one for every node
    {{"--params-file", file.path(), "-p", "use_sim_time:=true"}, "other", true},
  };
  for (const auto & c : cases) {
    auto context = init_context(c.args);
    auto node = std::make_shared<rclcpp::Node>(c.node, rclcpp::NodeOptions().context(context));
    // No clock message is needed: the flag is already up when the node's constructor returns.
    EXPECT_EQ(node->get_clock()->ros_time_is_active(), c.sim_time)
      << node->get_fully_qualified_name() << " with " << c.args.size() << " arguments";
    context->shutdown("case over");
  }
}

TEST(Arguments, WhatCannotBeHonouredIsOneLineError)
{
  // The files must outlive both tables below, which hold only their paths. `broken` never closes
  // its list, `flat` has a value where a node's section belongs, `bare_node` lacks the
  // ros__parameters level, and `mapped_list` puts a map inside a list. The empty file is an
  // accepted one.
  const TempFile good("/**:\n  ros__parameters:\n    a: 1\n");
  const TempFile empty("");
  const TempFile broken("/**:\n  ros__parameters:\n    a: [1, 2\n");
  const TempFile flat("use_sim_time: true\n");
  const TempFile bare_node("talker:\n  a: 1\n");
  const TempFile bad_bool("/**:\n  ros__parameters:\n    use_sim_time: maybe\n");
  const TempFile mapped_list("/**:\n  ros__parameters:\n    a: [{b: 1}]\n");

  const std::vector<std::vector<std::string>> accepted = {
    {"-r", "a:=b"},
    {"--remap", "/a/b:=~/c"},
    {"-r", "talker:a:=b"},
    {"-r", "__node:=n", "-r", "__ns:=/", "-r", "__ns:=/x/y"},
    {"-p", "x:=1", "--param", "y:=[1, 2]"},
    {"--params-file", good.path(), "--params-file", empty.path()},
    {"-e", "/", "--enclave", "/secure/area"},
    {"--log-level", "warn", "--disable-rosout-logs", "--disable-stdout-logs",
     "--disable-external-lib-logs", "--enable-rosout-logs"},
  };
  for (const auto & args : accepted) {
    // Printing args[1] needs at least two arguments in each accepted row.
    EXPECT_NO_THROW(init_context(args)->shutdown("case over")) << args[0] << " " << args[1];
  }

  struct Bad
  {
    std::vector<std::string> args;
    bool unknown;  // else invalid
  };
  // Only an unrecognised flag counts as unknown. A known flag with a missing or malformed value is
  // invalid, and so is a parameters file that cannot be read, such as the directory /tmp.
  const Bad rejected[] = {
    {{"--no-such-flag"}, true},
    {{"-r"}, false},
    {{"-r", "a"}, false},
    {{"-r", "a:="}, false},
    {{"-r", "a:=b/"}, false},
    {{"-r", "1a:=b"}, false},
    {{"-r", "a*:=b"}, false},
    {{"-r", "bad-node:a:=b"}, false},
    {{"-r", "__other:=b"}, false},
    {{"-r", "__node:=a/b"}, false},
    {{"-r", "__node:=1a"}, false},
    {{"-r", "__ns:=relative"}, false},
    {{"-r", "__ns:=/x//y"}, false},
    {{"-p", "use_sim_time:=maybe"}, false},
    {{"-e"}, false},
    {{"-e", "relative"}, false},
    {{"--params-file"}, false},
    {{"--params-file", "/nonexistent/params.yaml"}, false},
    {{"--params-file", "/tmp"}, false},
    {{"--params-file", broken.path()}, false},
    {{"--params-file", flat.path()}, false},
    {{"--params-file", bare_node.path()}, false},
    {{"--params-file", bad_bool.path()}, false},
    {{"--params-file", mapped_list.path()}, false},
  };
  for (const auto & b : rejected) {
    // Rows such as {"-r"} have no second argument to show.
    const std::string what = b.args[0] + (b.args.size() > 1 ? " " + b.args[1] : "");
    // Catching by hand gives access to the message as well as the type. An exception of another
    // type escapes, and GoogleTest reports it as a failure.
    try {
      init_context(b.args);
      ADD_FAILURE() << what << " was accepted";
    } catch (const rclcpp::exceptions::UnknownROSArgsError & e) {
      EXPECT_TRUE(b.unknown) << what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    } catch (const rclcpp::exceptions::InvalidROSArgsError & e) {
      EXPECT_FALSE(b.unknown) << what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
      // The error must name the file at fault. The size check leaves out the row where the path
      // itself is missing.
      if (b.args[0] == "--params-file" && b.args.size() > 1) {
        EXPECT_NE(std::string(e.what()).find(b.args[1]), std::string::npos) << e.what();
      }
    }
  }
}

// The peer program, started as a launch file starts a node, echoes from where this
// side publishes to where this side listens.
TEST(Arguments, PeerStartedWithLaunchArgumentsIsWhereItsPeersExpectIt)
{
  const std::string base = "/" + rclcpp_test::unique_topic("launch");
  // The logger name of a node in a namespace: the namespace's tokens joined with '.'.
  std::string logger = (base + "/robot/echo").substr(1);
  // For process id 42 this gives "rclcpp_test_42.launch.robot.echo".
  for (auto & ch : logger) {
    ch = ch == '/' ? '.' : ch;
  }
  const TempFile params("/**:\n  ros__parameters:\n    rate: 10\n");
  struct Case
  {
    const char * what;
    std::vector<std::string> argv;  // after the program
    std::string publish_on, listen_on, logger;
  };
  // In the first case "in" follows the namespace to base/robot/in, while the output topic is
  // absolute and stays. In the second the peer is in the root namespace, so the rule for "/out"
  // also catches the relative "out". No rule renames the node there, hence the logger "test_peer".
  const std::vector<Case> cases = {
    {"namespace moves the relative topic, not the absolute one",
     {"in", base + "/out", "--ros-args", "-r", "__ns:=" + base + "/robot", "-r", "__node:=echo"},
     base + "/robot/in",
     base + "/out",
     logger},
    {"topic remapping",
     {"in", "out", "--ros-args", "-r", "in:=" + base + "/cmd", "-r", "/out:=" + base + "/reply",
      "--params-file", params.path(), "-e", "/", "--disable-rosout-logs"},
     base + "/cmd",
     base + "/reply",
     "test_peer"},
  };
  // This node lives in the default context, which main() initialises without arguments, so no rule
  // moves the topics on this side.
  auto node = std::make_shared<rclcpp::Node>("launch_side");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{RCLCPP_TEST_PEER};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // The console format leaves only the logger name and the message, so the line awaited next can
    // be given exactly.
    Process peer(argv, {{"RCUTILS_CONSOLE_OUTPUT_FORMAT", "[{name}]: {message}"}});
    // This shows that the peer is up and also that its logger carries the remapped name.
    ASSERT_TRUE(peer.wait_for_line("[" + c.logger + "]: ready", 10s)) << peer.text();

    int echoed = -1;
    // The callback runs inside spin_until on this thread, so the plain int needs no lock.
    auto sub = node->create_subscription<Time>(
      c.listen_on, 10, [&](std::shared_ptr<Time> msg) { echoed = msg->sec; });
    auto pub = node->create_publisher<Time>(c.publish_on, 10);
    // wait_until does not spin the executor; the counts change through discovery alone.
    ASSERT_TRUE(rclcpp_test::wait_until(
      [&] { return pub->get_subscription_count() == 1 && sub->get_publisher_count() == 1; }))
      << peer.text();
    Time msg;
    msg.sec = 42;
    // The peer's writer may not know our reader yet: publish until the echo comes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each round publishes once and spins for up to about 100 ms, so there are roughly a hundred
    // attempts at most. The result of spin_until can be ignored because the loop tests the value
    // itself.
    while (echoed != 42 && std::chrono::steady_clock::now() < deadline) {
      pub->publish(msg);
      rclcpp_test::spin_until(
        executor, [&] { return echoed == 42; }, 100ms);
    }
    EXPECT_EQ(echoed, 42) << peer.text();
    peer.send_signal(SIGINT);
    // The status is tested before use, since there may be none when the wait runs out. A peer
    // killed by the signal fails too: it has to handle SIGINT and return 0.
    const auto status = peer.wait_for_exit(10s);
    ASSERT_TRUE(status && status->exited() && status->code() == 0) << peer.text();
  }
}

}  // namespace

// ROS_DOMAIN_ID is set before any node exists, because the domain is read from the environment and
// a context keeps its participant once made. The test status is stored so that shutdown can run
// before it is returned.
int main(int argc, char ** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  rclcpp::init(0, nullptr);  // the executor's context
  const int status = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return status;
}
