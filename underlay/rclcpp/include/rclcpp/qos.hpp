#ifndef RCLCPP__QOS_HPP_
#define RCLCPP__QOS_HPP_

#include <cstddef>

namespace rclcpp {

enum class HistoryPolicy
{
  KeepLast,
  KeepAll,
};

enum class ReliabilityPolicy
{
  Reliable,
  BestEffort,
};

enum class DurabilityPolicy
{
  Volatile,
  TransientLocal,
};

// How the history of a QoS starts: keep the last N samples, or all of them.
struct QoSInitialization
{
  HistoryPolicy history_policy;
  size_t depth;

  QoSInitialization(HistoryPolicy history_policy_arg, size_t depth_arg)
    : history_policy(history_policy_arg), depth(depth_arg)
  {
  }
};

struct KeepAll : public QoSInitialization
{
  KeepAll() : QoSInitialization(HistoryPolicy::KeepAll, 0) {}
};

struct KeepLast : public QoSInitialization
{
  explicit KeepLast(size_t depth) : QoSInitialization(HistoryPolicy::KeepLast, depth) {}
};

// The quality of service of a publisher or subscription. The defaults are ROS 2's:
// reliable, volatile, keep-last with the given depth.
class QoS
{
public:
  explicit QoS(const QoSInitialization & qos_initialization)
    : history_(qos_initialization.history_policy), depth_(qos_initialization.depth)
  {
  }
  // A plain depth converts, as in rclcpp: create_publisher<T>("topic", 10).
  QoS(size_t history_depth)  // NOLINT(runtime/explicit)
    : QoS(KeepLast(history_depth))
  {
  }

  QoS & keep_last(size_t depth)
  {
    history_ = HistoryPolicy::KeepLast;
    depth_ = depth;
    return *this;
  }
  QoS & keep_all()
  {
    history_ = HistoryPolicy::KeepAll;
    depth_ = 0;
    return *this;
  }
  QoS & reliability(ReliabilityPolicy policy)
  {
    reliability_ = policy;
    return *this;
  }
  QoS & reliable() { return reliability(ReliabilityPolicy::Reliable); }
  QoS & best_effort() { return reliability(ReliabilityPolicy::BestEffort); }
  QoS & durability(DurabilityPolicy policy)
  {
    durability_ = policy;
    return *this;
  }
  QoS & durability_volatile() { return durability(DurabilityPolicy::Volatile); }
  QoS & transient_local() { return durability(DurabilityPolicy::TransientLocal); }

  HistoryPolicy history() const { return history_; }
  size_t depth() const { return depth_; }
  ReliabilityPolicy reliability() const { return reliability_; }
  DurabilityPolicy durability() const { return durability_; }

  bool operator==(const QoS & rhs) const
  {
    return history_ == rhs.history_ && depth_ == rhs.depth_ && reliability_ == rhs.reliability_ &&
           durability_ == rhs.durability_;
  }
  bool operator!=(const QoS & rhs) const { return !(*this == rhs); }

private:
  HistoryPolicy history_;
  size_t depth_;
  ReliabilityPolicy reliability_ = ReliabilityPolicy::Reliable;
  DurabilityPolicy durability_ = DurabilityPolicy::Volatile;
};

// /clock as rclcpp subscribes it: the latest sample only, best effort, so that it
// matches reliable and best-effort publishers alike.
class ClockQoS : public QoS
{
public:
  explicit ClockQoS(const QoSInitialization & qos_initialization = KeepLast(1))
    : QoS(qos_initialization)
  {
    best_effort();
  }
};

class SystemDefaultsQoS : public QoS
{
public:
  SystemDefaultsQoS() : QoS(KeepLast(10)) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_HPP_
