// The floor beside the programs' figures: one Fast DDS participant with a
// publisher and a subscriber and nothing else, on the same loopback-only
// transports the programs' client library uses. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <cstdlib>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <iostream>
#include <memory>

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

// Builds a loopback-only participant from one QoS object, gives it a publisher and a subscriber
// without topics or endpoints, then sleeps in sigwait. The domain comes from ROS_DOMAIN_ID, and
// the main thread does no work between start-up and the signal that leads to teardown.
int main()
{
  // Blocked before Fast DDS starts its threads, which inherit the mask; otherwise a signal could
  // end the process by default action instead of staying pending for sigwait.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);

  const char * env = std::getenv("ROS_DOMAIN_ID");
  // Unset or non-numeric text both give domain 0.
  const int domain = env ? std::atoi(env) : 0;
  fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList = {"127.0.0.1"};
  qos.transport().use_builtin_transports = false;
  qos.transport().user_transports = {
    std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>(), udp};
  rtps::Locator_t loopback;
  loopback.kind = LOCATOR_KIND_UDPv4;
  // Port 0 leaves Fast DDS to work out the discovery port from the domain and participant numbers.
  loopback.port = 0;
  rtps::IPLocator::setIPv4(loopback, 127, 0, 0, 1);
  auto & builtin = qos.wire_protocol().builtin;
  builtin.metatrafficMulticastLocatorList.clear();
  builtin.metatrafficUnicastLocatorList.clear();
  // This entry also keeps Fast DDS from adding its default multicast locators, which it does when
  // both metatraffic lists are empty.
  builtin.metatrafficUnicastLocatorList.push_back(loopback);
  builtin.initialPeersList.clear();
  builtin.initialPeersList.push_back(loopback);
  qos.wire_protocol().default_multicast_locator_list.clear();

  auto * factory = fdds::DomainParticipantFactory::get_instance();
  fdds::DomainParticipant * p = factory->create_participant(domain, qos);
  if (p == nullptr) {
    std::cerr << "dds_floor_participant: cannot create a participant\n";
    return 1;
  }
  fdds::Publisher * pub = p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  fdds::Subscriber * sub = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  std::cout << "participant up" << std::endl;
  int sig = 0;
  sigwait(&mask, &sig);
  // Children go first, since delete_participant refuses a participant that still holds entities.
  p->delete_publisher(pub);
  p->delete_subscriber(sub);
  factory->delete_participant(p);
  return 0;
}
