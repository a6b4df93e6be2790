/*
 * Gives a program its named place in the ROS graph and creates the publishers, subscriptions and
 * wall timers that belong to it. The templates here add only the message and callback types; the
 * work goes to the detail functions, with core_ as the state they share. Subscriptions and timers
 * are also registered with core_, through which an executor finds them, while a publisher needs no
 * registration because it is driven by its caller.
 */
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/detail/endpoints.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rosidl_typesupport_cpp/message_type_support.hpp"

namespace rclcpp {

class TimeSource;

// shared_from_this() works only once a shared_ptr owns the node, so not inside a constructor.
class Node : public std::enable_shared_from_this<Node>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  // Throws exceptions::InvalidNodeNameError / InvalidNamespaceError for bad names and
  // exceptions::RCLError when the context is not valid or the middleware fails.
  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());
  Node(const std::string & node_name, const std::string & namespace_,
       const NodeOptions & options = NodeOptions());
  Node(const Node &) = delete;
  Node & operator=(const Node &) = delete;
  // Must be defined where TimeSource is a complete type, since destroying time_source_ needs its
  // destructor.
  virtual ~Node();

  const char * get_name() const;
  const char * get_namespace() const;
  const char * get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;

  // The node clock: ROS time (the system clock, or /clock with use_sim_time:=true).
  rclcpp::Clock::SharedPtr get_clock();
  // Clock::now() is not const, so it cannot be called through this pointer; a const node is asked
  // for the time with now() below.
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  rclcpp::Time now() const;

  // A relative topic name resolves in the node's namespace ("/" + name in the root one).
  template <typename MessageT, typename AllocatorT = std::allocator<void>,
            typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(
    const std::string & topic_name, const rclcpp::QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options =
      PublisherOptionsWithAllocator<AllocatorT>())
  {
    (void)options;
    auto writer = detail::create_writer(
      core_, topic_name, rosidl_typesupport_cpp::get_message_type_support_handle<MessageT>(), qos);
    // The publisher takes over this reference to the writer; PublisherT must be constructible from
    // it.
    return std::make_shared<PublisherT>(std::move(writer));
  }

  template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
            typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
    const std::string & topic_name, const rclcpp::QoS & qos, CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
      SubscriptionOptionsWithAllocator<AllocatorT>())
  {
    (void)options;
    auto wrapped = detail::make_subscription_callback<MessageT>(std::forward<CallbackT>(callback));
    auto reader = detail::create_reader(
      core_, topic_name, rosidl_typesupport_cpp::get_message_type_support_handle<MessageT>(), qos);
    auto subscription = std::make_shared<SubscriptionT>(std::move(reader), std::move(wrapped));
    // Registered last, so the executor cannot meet a subscription that still lacks its reader or
    // callback.
    detail::add_subscription(*core_, subscription);
    return subscription;
  }

  template <typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::WallTimer<CallbackT>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    (void)group;
    // Any chrono period is brought to whole nanoseconds, truncating: duration<double>(0.1) gives
    // 100000000.
    auto timer = std::make_shared<rclcpp::WallTimer<CallbackT>>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(period), std::move(callback));
    // Attach before add_timer, so that the timer knows its node by the time the executor can see
    // it.
    timer->attach(core_);
    detail::add_timer(*core_, timer);
    return timer;
  }

  // The executor's view of the node.
  const std::shared_ptr<detail::NodeCore> & get_node_core() const { return core_; }

private:
  void init(const std::string & node_name, const std::string & namespace_,
            const NodeOptions & options);

  std::shared_ptr<detail::NodeCore> core_;
  std::string logger_name_;
  rclcpp::Clock::SharedPtr clock_;
  // Declared last and so destroyed first, before the clock and the core.
  std::unique_ptr<TimeSource> time_source_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
