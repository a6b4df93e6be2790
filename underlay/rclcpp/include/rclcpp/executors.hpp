#ifndef RCLCPP__EXECUTORS_HPP_
#define RCLCPP__EXECUTORS_HPP_

#include <chrono>
#include <memory>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp {
namespace executors {

// Runs the subscription callbacks and timers of its nodes one at a time on the thread
// that spins it. It sleeps until a message arrives, a timer falls due, the context shuts
// down or cancel() is called.
class SingleThreadedExecutor
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(SingleThreadedExecutor)

  explicit SingleThreadedExecutor(Context::SharedPtr context = nullptr);
  SingleThreadedExecutor(const SingleThreadedExecutor &) = delete;
  SingleThreadedExecutor & operator=(const SingleThreadedExecutor &) = delete;
  virtual ~SingleThreadedExecutor();

  // Throws std::runtime_error when the node already belongs to an executor.
  void add_node(rclcpp::Node::SharedPtr node, bool notify = true);
  void remove_node(rclcpp::Node::SharedPtr node, bool notify = true);

  // Until the context shuts down or cancel() is called.
  void spin();
  // Runs what is ready now, without waiting; with max_duration > 0 stops after that long.
  void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  // Waits up to `timeout` (negative: forever) for one piece of work and runs it.
  void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  void cancel();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace executors

using Executor = executors::SingleThreadedExecutor;

void spin(rclcpp::Node::SharedPtr node);
void spin_some(rclcpp::Node::SharedPtr node);

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS_HPP_
