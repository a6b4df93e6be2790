// The process's DDS participant and the ROS 2 wire conventions on top of it.
#ifndef RCLCPP__SRC__PARTICIPANT_HPP_
#define RCLCPP__SRC__PARTICIPANT_HPP_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "rosidl_typesupport_fastrtps_cpp/message_type_support.h"

namespace rclcpp {
namespace detail {

// "<ns>::dds_::<Type>_", as ROS 2 names DDS types ("pkg::msg::dds_::McCtrl_").
std::string dds_type_name(const message_type_support_callbacks_t * callbacks);
// "rt" + the fully qualified ROS topic name.
std::string dds_topic_name(const std::string & ros_topic_name);
// ROS_DOMAIN_ID, 0 when unset or empty; throws exceptions::RCLError when invalid.
uint32_t domain_id_from_env();
// True unless ROS_LOCALHOST_ONLY is "0".
bool localhost_only_from_env();
// Loopback-only transports: UDPv4 on 127.0.0.1 and shared memory, no multicast, unicast
// initial peers on 127.0.0.1 for the first participants of every process on this host.
void restrict_to_loopback(eprosima::fastdds::dds::DomainParticipantQos & qos);

// One per context. Nodes, writers and readers hold it; it goes with the last of them.
class Participant
{
public:
  Participant();
  ~Participant();
  Participant(const Participant &) = delete;
  Participant & operator=(const Participant &) = delete;

  // The topic of that DDS name, created (with its type) on first use and shared after.
  // Throws exceptions::RCLError, also when the name is in use with another type.
  eprosima::fastdds::dds::Topic * acquire_topic(const std::string & topic_name,
                                                const message_type_support_callbacks_t * callbacks);
  void release_topic(eprosima::fastdds::dds::Topic * topic);

  eprosima::fastdds::dds::Publisher * publisher() const { return publisher_; }
  eprosima::fastdds::dds::Subscriber * subscriber() const { return subscriber_; }

private:
  eprosima::fastdds::dds::DomainParticipant * participant_ = nullptr;
  eprosima::fastdds::dds::Publisher * publisher_ = nullptr;
  eprosima::fastdds::dds::Subscriber * subscriber_ = nullptr;

  std::mutex mutex_;  // guards the two maps
  std::map<std::string, eprosima::fastdds::dds::TypeSupport> types_;
  std::map<std::string, std::pair<eprosima::fastdds::dds::Topic *, int>> topics_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__PARTICIPANT_HPP_
