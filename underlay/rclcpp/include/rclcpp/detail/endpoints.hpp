// What the class templates of the public headers need from the library: DDS writers and
// readers behind opaque handles, and the node's bookkeeping for the executor.
#ifndef RCLCPP__DETAIL__ENDPOINTS_HPP_
#define RCLCPP__DETAIL__ENDPOINTS_HPP_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "rosidl_runtime_c/message_type_support_struct.h"

namespace rclcpp {

class QoS;
class SubscriptionBase;
class TimerBase;

namespace detail {

class Writer;
class Reader;
class NodeCore;

// `type_support` is the rosidl_typesupport_cpp handle of the message type.
std::shared_ptr<Writer> create_writer(const std::shared_ptr<NodeCore> & node,
                                      const std::string & topic_name,
                                      const rosidl_message_type_support_t * type_support,
                                      const QoS & qos);
// Thread-safe. Does nothing once the context is shut down; throws RCLError on failure.
void publish(Writer & writer, const void * ros_message);
const std::string & topic_name(const Writer & writer);
size_t subscription_count(const Writer & writer);
bool wait_for_all_acked(Writer & writer, std::chrono::nanoseconds timeout);

std::shared_ptr<Reader> create_reader(const std::shared_ptr<NodeCore> & node,
                                      const std::string & topic_name,
                                      const rosidl_message_type_support_t * type_support,
                                      const QoS & qos);

enum class TakeResult
{
  Nothing,  // history empty
  Taken,    // ros_message holds the oldest waiting message
  Dropped,  // a sample was taken but could not be deserialised (logged)
};
TakeResult take(Reader & reader, void * ros_message);
const std::string & topic_name(const Reader & reader);
size_t publisher_count(const Reader & reader);

void add_subscription(NodeCore & node, const std::shared_ptr<SubscriptionBase> & subscription);
void add_timer(NodeCore & node, const std::shared_ptr<TimerBase> & timer);
void notify(NodeCore & node);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ENDPOINTS_HPP_
