// Library-internal pieces shared by the source files.
#ifndef RCLCPP__SRC__INTERNAL_HPP_
#define RCLCPP__SRC__INTERNAL_HPP_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/endpoints.hpp"

namespace rclcpp {
namespace detail {

class Participant;

// Wakes an executor: a generation counter under a mutex, so that a wake-up between the
// executor's look at its work and its wait is never lost.
class Waker
{
public:
  void notify()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }

  uint64_t generation()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }

  // Until the generation differs from `seen` or the steady clock reaches `deadline_ns`.
  void wait(uint64_t seen, int64_t deadline_ns);

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// The link from a node's entities to the executor that spins the node. DDS listener
// threads hold it, so it owns nothing but the link.
class NodeSignal
{
public:
  void notify()
  {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waker = waker_.lock();
    }
    if (waker) {
      waker->notify();
    }
  }

  // False when another executor already owns the node.
  bool attach(const std::shared_ptr<Waker> & waker)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (attached_) {
      return false;
    }
    attached_ = true;
    waker_ = waker;
    return true;
  }

  void detach()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = false;
    waker_.reset();
  }

private:
  std::mutex mutex_;
  bool attached_ = false;
  std::weak_ptr<Waker> waker_;
};

// One -r/--remap rule: [NODE:]MATCH:=REPLACEMENT.
struct RemapRule
{
  enum class Kind
  {
    topic,
    service,
    node_name,
    ns
  };
  Kind kind = Kind::topic;  // topic: also for services, unless written rostopic://
  std::string node;         // only for the node of this name; empty: every node
  std::string match;        // as written (relative, ~ or absolute)
  std::string replacement;
};

class NodeCore
{
public:
  // `name` and `ns` as remapped; `remaps` in the order they are tried (node-local first).
  NodeCore(std::string name, std::string ns, std::shared_ptr<Context> context,
           std::shared_ptr<Participant> participant, std::vector<RemapRule> remaps);

  // Fully qualified topic name after remapping; throws exceptions::InvalidTopicNameError.
  std::string resolve_topic_name(const std::string & topic_name) const;

  const std::string name;
  const std::string ns;
  const std::vector<RemapRule> remaps;
  const std::string fully_qualified_name;
  const std::shared_ptr<Context> context;
  const std::shared_ptr<Participant> participant;
  const std::shared_ptr<NodeSignal> signal = std::make_shared<NodeSignal>();

  std::mutex mutex;  // guards the two lists
  std::vector<std::weak_ptr<SubscriptionBase>> subscriptions;
  std::vector<std::weak_ptr<TimerBase>> timers;
};

// The parsed --ros-args sections.
struct RosArgs
{
  int default_log_level = -1;                           // -1: not given
  std::vector<std::pair<std::string, int>> log_levels;  // NAME:=LEVEL
  std::vector<RemapRule> remaps;                        // in command-line order
  // Parameter values (as text) by node: "/**" for every node, which is where -p puts
  // them, else a node's fully qualified name; a later value overrides an earlier one.
  std::map<std::string, std::map<std::string, std::string>> parameters;
};

// Name checks shared by the argument parser and the node.
bool is_valid_node_name(const std::string & name);
// Index of the first offence in an absolute name made of '/'-separated tokens, or npos.
size_t find_invalid_absolute_name(const std::string & name, const char ** why);

// Parses argv[first..]; returns the arguments outside --ros-args sections in `remaining`
// (when not null). Throws exceptions::UnknownROSArgsError / InvalidROSArgsError.
RosArgs parse_ros_args(const std::vector<std::string> & args, size_t first,
                       std::vector<std::string> * remaining);

// YAML-style boolean; throws exceptions::InvalidROSArgsError for anything else.
bool parse_bool_parameter(const std::string & name, const std::string & value);

struct ContextAccess
{
  // The context's participant, created on first use; throws exceptions::RCLError.
  static std::shared_ptr<Participant> participant(Context & context);
  static void add_waker(Context & context, const std::weak_ptr<Waker> & waker);
  static RosArgs global_arguments(const Context & context);
};

// Executor side of a reader: set by the DDS listener on new data.
bool consume_ready(Reader & reader);
void mark_ready(Reader & reader);

void initialize_logging();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__INTERNAL_HPP_
