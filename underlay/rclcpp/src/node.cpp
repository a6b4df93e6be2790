/*
 * Makes a node out of the name in the code, its options and the context's ROS arguments, and turns
 * topic names as written into fully qualified ones. Node::init settles the name, namespace and
 * parameters first and then stores them in a NodeCore, whose const fields later name lookups read
 * without a lock. Only the core's lists of subscriptions and timers change afterwards, under its
 * mutex, and each addition wakes the executor through the node's signal. The name checks here also
 * serve the argument parser, so remap rules and code follow the same rules.
 */
#include "rclcpp/node.hpp"

#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "internal.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_options.hpp"
#include "rosgraph_msgs/msg/clock.hpp"

namespace rclcpp {

namespace {

// The cast is needed because isalnum is undefined for negative values, which non-ASCII bytes have
// where char is signed.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Throws with the index of the first offence. The leading digit is tested last, so "1a-b" is
// reported at index 2 for the dash, not at 0.
void validate_node_name(const std::string & name)
{
  if (name.empty()) {
    throw exceptions::InvalidNodeNameError(name.c_str(), "node name must not be empty", 0);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i])) {
      throw exceptions::InvalidNodeNameError(
        name.c_str(), "node name must contain only alphanumeric characters and underscores", i);
    }
  }
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    throw exceptions::InvalidNodeNameError(name.c_str(), "node name must not start with a number",
                                           0);
  }
}

// Gives the namespace a leading slash: "" becomes "/" and "robot" becomes "/robot". An index in
// the exception counts in this completed form.
std::string normalise_namespace(const std::string & ns)
{
  using detail::find_invalid_absolute_name;
  std::string out = ns.empty() ? "/" : ns;
  if (out[0] != '/') {
    out = "/" + out;
  }
  const char * why = "";
  const size_t bad = find_invalid_absolute_name(out, &why);
  if (bad != std::string::npos) {
    throw exceptions::InvalidNamespaceError(out.c_str(), why, bad);
  }
  return out;
}

// Namespace "/robot/left" and name "talker" give "robot.left.talker". The root namespace returns
// early, as it would otherwise give ".talker".
std::string logger_name_of(const std::string & name, const std::string & ns)
{
  if (ns == "/") {
    return name;
  }
  std::string prefix = ns.substr(1);
  for (char & c : prefix) {
    if (c == '/') {
      c = '.';
    }
  }
  return prefix + "." + name;
}

}  // namespace

// The node's use of /clock when use_sim_time is set: its clock then reads the latest
// rosgraph_msgs/Clock, 0 until the first one. The subscription is the node's own, so
// the executor that spins the node applies the updates.
class TimeSource
{
public:
  TimeSource(Node & node, Clock::SharedPtr clock) : clock_(std::move(clock))
  {
    // The time is zeroed before the flag goes up, so a reader that sees the flag does not pick up
    // an older value.
    clock_->ros_time_ns_.store(0);
    clock_->ros_time_active_.store(true);
    // The callback holds the clock weakly, so a subscription does not keep it alive, and a message
    // that comes after the clock is gone is dropped.
    std::weak_ptr<Clock> weak = clock_;
    subscription_ = node.create_subscription<rosgraph_msgs::msg::Clock>(
      "/clock", ClockQoS(), [weak](std::shared_ptr<rosgraph_msgs::msg::Clock> msg) {
        if (auto clock = weak.lock()) {
          clock->ros_time_ns_.store(Time(msg->clock).nanoseconds());
        }
      });
  }

  // Callers of get_clock() share the clock and may outlive the node, so simulated time is switched
  // off when its feed ends.
  ~TimeSource() { clock_->ros_time_active_.store(false); }

  TimeSource(const TimeSource &) = delete;
  TimeSource & operator=(const TimeSource &) = delete;

private:
  Clock::SharedPtr clock_;
  Subscription<rosgraph_msgs::msg::Clock>::SharedPtr subscription_;
};

Context::SharedPtr NodeOptions::context() const
{
  return context_ ? context_ : contexts::get_global_default_context();
}

namespace detail {

bool is_valid_node_name(const std::string & name)
{
  try {
    validate_node_name(name);
  } catch (const exceptions::InvalidNodeNameError &) {
    return false;
  }
  return true;
}

// Sets `why` only when it finds an offence. A lone "/" passes, as it is the root namespace.
// "/a//b" gives 3, the second of the two slashes.
size_t find_invalid_absolute_name(const std::string & name, const char ** why)
{
  if (name.empty() || name[0] != '/') {
    *why = "must be absolute";
    return 0;
  }
  if (name.size() > 1 && name.back() == '/') {
    *why = "must not end with a forward slash";
    return name.size() - 1;
  }
  // Starting at 1 keeps name[i - 1] in range; index 0 is known to be a slash by now.
  for (size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/') {
      if (name[i - 1] == '/') {
        *why = "must not contain repeated forward slashes";
        return i;
      }
    } else if (!is_name_char(c)) {
      *why = "must contain only alphanumeric characters, underscores and forward slashes";
      return i;
    } else if (name[i - 1] == '/' && std::isdigit(static_cast<unsigned char>(c))) {
      *why = "tokens must not start with a number";
      return i;
    }
  }
  return std::string::npos;
}

// Members are initialised in the order the class declares them, not the order here. The fully
// qualified name reads the members `name` and `ns`, so both must stay declared before it.
NodeCore::NodeCore(std::string name_in, std::string ns_in, std::shared_ptr<Context> context_in,
                   std::shared_ptr<Participant> participant_in, std::vector<RemapRule> remaps_in)
  : name(std::move(name_in)),
    ns(std::move(ns_in)),
    remaps(std::move(remaps_in)),
    fully_qualified_name(ns == "/" ? "/" + name : ns + "/" + name),
    context(std::move(context_in)),
    participant(std::move(participant_in))
{
}

namespace {

// A relative or ~ name made absolute in the node's namespace.
std::string expand_topic_name(const std::string & topic_name, const std::string & node_fqn,
                              const std::string & ns)
{
  if (topic_name.empty()) {
    throw exceptions::InvalidTopicNameError(topic_name.c_str(), "topic name must not be empty", 0);
  }
  std::string resolved;
  if (topic_name[0] == '/') {
    resolved = topic_name;
  } else if (topic_name[0] == '~') {
    // A lone "~" is the node's own fully qualified name, while "~state" is refused.
    if (topic_name.size() > 1 && topic_name[1] != '/') {
      throw exceptions::InvalidTopicNameError(topic_name.c_str(),
                                              "'~' must be followed by a forward slash", 1);
    }
    resolved = node_fqn + topic_name.substr(1);
  } else {
    // The root namespace already ends in a slash; without this case "chatter" would become
    // "//chatter" there.
    resolved = (ns == "/" ? "/" : ns + "/") + topic_name;
  }
  const char * why = "";
  const size_t bad = find_invalid_absolute_name(resolved, &why);
  if (bad != std::string::npos || resolved == "/") {
    throw exceptions::InvalidTopicNameError(topic_name.c_str(),
                                            resolved == "/" ? "must not be the root" : why,
                                            bad == std::string::npos ? 0 : bad);
  }
  return resolved;
}

}  // namespace

// With the rule chatter:=talk in namespace /robot, both "chatter" and "/robot/chatter" resolve to
// "/robot/talk", and "/chatter" stays. A replacement is not matched again, so a:=b and b:=c turn
// "a" into "/robot/b".
std::string NodeCore::resolve_topic_name(const std::string & topic_name) const
{
  const std::string expanded = expand_topic_name(topic_name, fully_qualified_name, ns);
  // Both sides of a rule are read in this node's namespace; the first rule that matches
  // wins.
  for (const RemapRule & rule : remaps) {
    // The rule's node is compared with the name after remapping, whereas Node::init compares it
    // with the name in the code.
    if ((rule.kind == RemapRule::Kind::topic) && (rule.node.empty() || rule.node == name) &&
        expand_topic_name(rule.match, fully_qualified_name, ns) == expanded) {
      return expand_topic_name(rule.replacement, fully_qualified_name, ns);
    }
  }
  return expanded;
}

// The list holds weak pointers, so the caller owns the subscription. Dead entries are dropped on
// each addition, which keeps the list from growing as subscriptions come and go. The wake-up
// follows the insertion, so a woken executor can find the new entry, and comes after the unlock,
// so it need not wait for this mutex.
void add_subscription(NodeCore & node, const std::shared_ptr<SubscriptionBase> & subscription)
{
  {
    std::lock_guard<std::mutex> lock(node.mutex);
    auto & list = node.subscriptions;
    for (auto it = list.begin(); it != list.end();) {
      it = it->expired() ? list.erase(it) : it + 1;
    }
    list.push_back(subscription);
  }
  node.signal->notify();
}

// Same steps as for subscriptions. The wake-up lets an executor that sleeps towards a later
// deadline take the new timer into account.
void add_timer(NodeCore & node, const std::shared_ptr<TimerBase> & timer)
{
  {
    std::lock_guard<std::mutex> lock(node.mutex);
    auto & list = node.timers;
    for (auto it = list.begin(); it != list.end();) {
      it = it->expired() ? list.erase(it) : it + 1;
    }
    list.push_back(timer);
  }
  node.signal->notify();
}

void notify(NodeCore & node) { node.signal->notify(); }

}  // namespace detail

Node::Node(const std::string & node_name, const NodeOptions & options)
{
  init(node_name, "", options);
}

Node::Node(const std::string & node_name, const std::string & namespace_,
           const NodeOptions & options)
{
  init(node_name, namespace_, options);
}

void Node::init(const std::string & node_name, const std::string & namespace_,
                const NodeOptions & options)
{
  // The name in the code must be valid even when a rule is about to replace it.
  validate_node_name(node_name);
  Context::SharedPtr context = options.context();
  if (!context->is_valid()) {
    throw exceptions::RCLError(
      "the context is not valid: rclcpp::init() was not called or rclcpp::shutdown() was");
  }

  detail::RosArgs local;
  if (!options.arguments().empty()) {
    local = detail::parse_ros_args(options.arguments(), 0, nullptr);
  }
  detail::RosArgs global;
  if (options.use_global_arguments()) {
    global = detail::ContextAccess::global_arguments(*context);
  }
  // Node-local rules are tried before the global ones.
  std::vector<detail::RemapRule> remaps = local.remaps;
  remaps.insert(remaps.end(), global.remaps.begin(), global.remaps.end());

  // Name and namespace rules name the node as the code wrote it.
  std::string name = node_name;
  std::string ns = normalise_namespace(namespace_);
  bool name_remapped = false;
  bool ns_remapped = false;
  for (const auto & rule : remaps) {
    if (!rule.node.empty() && rule.node != node_name) {
      continue;
    }
    // The flags keep the first match of each kind, so a local __node:=local beats a global
    // __node:=global that comes later in the list.
    if (rule.kind == detail::RemapRule::Kind::node_name && !name_remapped) {
      name = rule.replacement;
      name_remapped = true;
    } else if (rule.kind == detail::RemapRule::Kind::ns && !ns_remapped) {
      ns = rule.replacement;
      ns_remapped = true;
    }
  }
  const std::string fqn = ns == "/" ? "/" + name : ns + "/" + name;

  // Parameters for every node, then for this node by name; node-local after global.
  bool use_sim_time = false;
  for (const detail::RosArgs * args : {&global, &local}) {
    for (const char * key : {"/**", fqn.c_str()}) {
      const auto node_params = args->parameters.find(key);
      if (node_params == args->parameters.end()) {
        continue;
      }
      if (auto found = node_params->second.find("use_sim_time");
          found != node_params->second.end()) {
        use_sim_time = detail::parse_bool_parameter(found->first, found->second);
      }
    }
  }

  core_ = std::make_shared<detail::NodeCore>(
    name, ns, context, detail::ContextAccess::participant(*context), std::move(remaps));
  logger_name_ = logger_name_of(name, ns);
  clock_ = std::make_shared<Clock>(RCL_ROS_TIME);
  if (use_sim_time) {
    // Subscribes through this node, so the core and the clock must already be set.
    time_source_ = std::make_unique<TimeSource>(*this, clock_);
  }
}

// Defined here because destroying the TimeSource held by the unique_ptr needs its complete type.
Node::~Node() = default;

// The pointer leads into the core's const string and stays valid as long as the core lives.
const char * Node::get_name() const { return core_->name.c_str(); }

const char * Node::get_namespace() const { return core_->ns.c_str(); }

const char * Node::get_fully_qualified_name() const { return core_->fully_qualified_name.c_str(); }

Logger Node::get_logger() const { return rclcpp::get_logger(logger_name_); }

Clock::SharedPtr Node::get_clock() { return clock_; }

Clock::ConstSharedPtr Node::get_clock() const { return clock_; }

Time Node::now() const { return clock_->now(); }

}  // namespace rclcpp
