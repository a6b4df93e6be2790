/*
 * Carries ROS messages over Fast DDS. create_writer and create_reader resolve the topic name, find
 * the message type's Fast CDR callbacks and build a Writer or Reader on the node's shared
 * Participant, which counts the users of each DDS topic. publish hands the ROS message to the DDS
 * writer, which serialises it through RosMessageType. On arrival a listener sets the reader's
 * ready flag and signals the node; take then copies out the raw bytes and deserialises them in the
 * caller's thread. Endpoints keep the participant alive and must be deleted before their topic is
 * released.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

#include "internal.hpp"
#include "participant.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/timer.hpp"
#include "rcutils/logging_macros.h"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_fastrtps_cpp/identifier.hpp"

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

namespace rclcpp {
namespace detail {

namespace {

constexpr uint32_t kEncapsulationSize = 4;

// What a reader's take hands back: the sample as it came off the wire. The executor
// deserialises it, so that a malformed sample costs a log line and nothing else.
struct RawSample
{
  std::vector<unsigned char> bytes;
};

// One ROS message type as Fast DDS sees it. Writers serialise ROS messages through the
// type's Fast CDR callbacks; readers only copy the payload out (see RawSample).
class RosMessageType : public fdds::TopicDataType
{
public:
  explicit RosMessageType(const message_type_support_callbacks_t * callbacks)
    : callbacks_(callbacks)
  {
    setName(dds_type_name(callbacks).c_str());
    bool full_bounded = true;
    // The call also reports through full_bounded whether the type has a fixed upper size. The size
    // stored below is header plus body, rounded up to a multiple of 4: a body of 10 bytes gives 4
    // + 10 = 14, stored as 16.
    const size_t body = callbacks->max_serialized_size(full_bounded);
    bounded_ = full_bounded;
    // A bounded type's largest size; for the others a starting size that grows.
    m_typeSize = static_cast<uint32_t>((kEncapsulationSize + body + 3) & ~size_t{3});
    // No key, so the samples of a topic belong to one instance; getKey accordingly returns false.
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }

  // Writes into the payload's fixed memory. Running out of room makes Fast CDR throw, and the
  // exception becomes a false return so that it does not travel through Fast DDS; publish then
  // sees write() fail.
  bool serialize(void * data, rtps::SerializedPayload_t * payload) override
  {
    try {
      eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char *>(payload->data),
                                           payload->max_size);
      eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                 eprosima::fastcdr::Cdr::DDS_CDR);
      // Has to agree with the byte order that serialize_encapsulation writes into the header.
      payload->encapsulation =
        cdr.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
      cdr.serialize_encapsulation();
      if (!callbacks_->cdr_serialize(data, cdr)) {
        return false;
      }
      payload->length = static_cast<uint32_t>(cdr.getSerializedDataLength());
      return true;
    } catch (const std::exception &) {
      return false;
    }
  }

  // Copies header and body unparsed; take() reads the header later. assign() replaces the old
  // content, so a RawSample can be reused.
  bool deserialize(rtps::SerializedPayload_t * payload, void * data) override
  {
    auto * sample = static_cast<RawSample *>(data);
    sample->bytes.assign(payload->data, payload->data + payload->length);
    return true;
  }

  // Fast DDS calls the returned function to learn how much payload to reserve. Bounded types
  // answer with their maximum; the others measure `data`, which must still be alive at that call.
  // A body of 21 bytes gives 4 + 21 = 25, rounded up to 28.
  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    if (bounded_) {
      const uint32_t size = m_typeSize;
      return [size]() { return size; };
    }
    const auto * callbacks = callbacks_;
    return [callbacks, data]() {
      return static_cast<uint32_t>((kEncapsulationSize + callbacks->get_serialized_size(data) + 3) &
                                   ~uint32_t{3});
    };
  }

  // Matches deserialize and take: data on the reader side is a RawSample, while serialize receives
  // the ROS message itself.
  void * createData() override { return new RawSample(); }
  void deleteData(void * data) override { delete static_cast<RawSample *>(data); }
  bool getKey(void *, rtps::InstanceHandle_t *, bool) override { return false; }
  bool is_bounded() const override { return bounded_; }
  // The ROS structure differs in memory from its wire form, so Fast DDS must not treat it as raw
  // bytes.
  bool is_plain() const override { return false; }

  const message_type_support_callbacks_t * callbacks() const { return callbacks_; }

private:
  const message_type_support_callbacks_t * callbacks_;
  bool bounded_ = false;
};

// Finds the Fast CDR variant of a type support handle and throws when there is none, so Writer and
// Reader are not built with null callbacks.
const message_type_support_callbacks_t * fastcdr_callbacks(
  const rosidl_message_type_support_t * type_support, const std::string & topic)
{
  if (type_support == nullptr) {
    throw exceptions::RCLError("no type support for topic '" + topic + "'");
  }
  const rosidl_message_type_support_t * handle = get_message_typesupport_handle(
    type_support, rosidl_typesupport_fastrtps_cpp::typesupport_identifier);
  if (handle == nullptr || handle->data == nullptr) {
    throw exceptions::RCLError("the message type of topic '" + topic +
                               "' has no Fast CDR type support");
  }
  return static_cast<const message_type_support_callbacks_t *>(handle->data);
}

int32_t dds_depth(const QoS & qos)
{
  // Depth 0 means the middleware's default, as in rmw.
  return qos.depth() == 0 ? 1 : static_cast<int32_t>(qos.depth());
}

// One template serves DataWriterQos and DataReaderQos, which offer the same accessors. Any
// reliability other than Reliable becomes best effort, and any durability other than Volatile
// becomes transient local.
template <typename EntityQos>
void apply_common_qos(EntityQos & out, const QoS & qos)
{
  out.reliability().kind = qos.reliability() == ReliabilityPolicy::Reliable
                             ? fdds::RELIABLE_RELIABILITY_QOS
                             : fdds::BEST_EFFORT_RELIABILITY_QOS;
  out.durability().kind = qos.durability() == DurabilityPolicy::Volatile
                            ? fdds::VOLATILE_DURABILITY_QOS
                            : fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
  if (qos.history() == HistoryPolicy::KeepLast) {
    out.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    out.history().depth = dds_depth(qos);
  } else {
    out.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
  }
  // Payloads of unbounded types vary in size; the pool grows to the largest seen.
  out.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  out.data_sharing().off();
}

}  // namespace

// Follows the ROS 2 naming of DDS types: std_msgs::msg and String give
// std_msgs::msg::dds_::String_. Other ROS 2 nodes connect only when the name matches exactly.
std::string dds_type_name(const message_type_support_callbacks_t * callbacks)
{
  return std::string(callbacks->message_namespace_) + "::dds_::" + callbacks->message_name_ + "_";
}

// /chatter becomes rt/chatter. No slash is added, so the name must already be fully resolved.
std::string dds_topic_name(const std::string & ros_topic_name) { return "rt" + ros_topic_name; }

// Unset or empty means domain 0.
uint32_t domain_id_from_env()
{
  const char * value = std::getenv("ROS_DOMAIN_ID");
  if (value == nullptr || *value == '\0') {
    return 0;
  }
  errno = 0;
  char * end = nullptr;
  // strtoul accepts a minus sign and wraps the value round, which is why a leading '-' is refused
  // below; errno catches overflow and `end` catches trailing text, as in 5x.
  const unsigned long id = std::strtoul(value, &end, 10);
  // 232 is the last domain whose ports fit the RTPS port mapping.
  if (errno != 0 || *end != '\0' || id > 232 || value[0] == '-') {
    throw exceptions::RCLError(std::string("invalid ROS_DOMAIN_ID '") + value + "'");
  }
  return static_cast<uint32_t>(id);
}

// Only the exact value 0 lifts the restriction; unset, empty or any other text keeps traffic on
// this host.
bool localhost_only_from_env()
{
  const char * value = std::getenv("ROS_LOCALHOST_ONLY");
  return value == nullptr || std::strcmp(value, "0") != 0;
}

// Confines traffic and discovery to this host: the builtin transports are replaced by shared
// memory and UDP bound to loopback, and the multicast locators are emptied in favour of a unicast
// peer.
void restrict_to_loopback(fdds::DomainParticipantQos & qos)
{
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->interfaceWhiteList = {"127.0.0.1"};
  // A peer given without a port is probed at the ports of this many participant ids, counted from
  // 0.
  udp->maxInitialPeersRange = 32;
  auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();

  qos.transport().use_builtin_transports = false;
  qos.transport().user_transports.clear();
  qos.transport().user_transports.push_back(shm);
  qos.transport().user_transports.push_back(udp);

  // Port 0: Fast DDS fills in the well-known ports of this domain and participant.
  rtps::Locator_t loopback;
  loopback.kind = LOCATOR_KIND_UDPv4;
  loopback.port = 0;
  eprosima::fastrtps::rtps::IPLocator::setIPv4(loopback, 127, 0, 0, 1);

  auto & builtin = qos.wire_protocol().builtin;
  builtin.metatrafficMulticastLocatorList.clear();
  builtin.metatrafficUnicastLocatorList.clear();
  builtin.metatrafficUnicastLocatorList.push_back(loopback);
  builtin.initialPeersList.clear();
  // With no multicast left, discovery depends on this unicast peer.
  builtin.initialPeersList.push_back(loopback);
  qos.wire_protocol().default_multicast_locator_list.clear();
}

Participant::Participant()
{
  const uint32_t domain = domain_id_from_env();
  fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
  qos.name("/");
  const std::string enclave = "enclave=/;";
  // ROS 2 advertises the security enclave through the participant's user data in this key=value;
  // form; here it is the root enclave.
  qos.user_data().data_vec(std::vector<rtps::octet>(enclave.begin(), enclave.end()));
  if (localhost_only_from_env()) {
    restrict_to_loopback(qos);
  }
  auto * factory = fdds::DomainParticipantFactory::get_instance();
  participant_ = factory->create_participant(domain, qos);
  if (participant_ == nullptr) {
    throw exceptions::RCLError("failed to create the DDS participant on domain " +
                               std::to_string(domain));
  }
  publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
  subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  if (publisher_ == nullptr || subscriber_ == nullptr) {
    // The destructor does not run when the constructor throws, so the participant is taken down
    // here, contained entities first because the factory refuses to delete a participant that
    // still has them.
    participant_->delete_contained_entities();
    factory->delete_participant(participant_);
    throw exceptions::RCLError("failed to create the DDS publisher and subscriber");
  }
}

Participant::~Participant()
{
  // Every reader, writer and topic holder is gone: they kept this object alive.
  participant_->delete_publisher(publisher_);
  participant_->delete_subscriber(subscriber_);
  participant_->delete_contained_entities();
  fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
}

// Fast DDS allows one Topic per name in a participant, so endpoints on the same name share it
// under a use count: a publisher and a subscription on rt/chatter hold one Topic with count 2.
// Each successful call needs one release_topic().
fdds::Topic * Participant::acquire_topic(const std::string & topic_name,
                                         const message_type_support_callbacks_t * callbacks)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string type_name = dds_type_name(callbacks);
  auto found = topics_.find(topic_name);
  if (found != topics_.end()) {
    // Compared before counting, so a type mismatch leaves the count as it was.
    if (found->second.first->get_type_name() != type_name) {
      throw exceptions::RCLError("topic '" + topic_name + "' is already used with type '" +
                                 found->second.first->get_type_name() + "', not '" + type_name +
                                 "'");
    }
    ++found->second.second;
    return found->second.first;
  }
  if (types_.find(type_name) == types_.end()) {
    fdds::TypeSupport type(new RosMessageType(callbacks));
    if (type.register_type(participant_) != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      throw exceptions::RCLError("failed to register type '" + type_name + "'");
    }
    // Kept for the participant's life, so a type is registered once even when its topics come and
    // go.
    types_.emplace(type_name, type);
  }
  fdds::Topic * topic = participant_->create_topic(topic_name, type_name, fdds::TOPIC_QOS_DEFAULT);
  if (topic == nullptr) {
    throw exceptions::RCLError("failed to create topic '" + topic_name + "'");
  }
  topics_.emplace(topic_name, std::make_pair(topic, 1));
  return topic;
}

// Call this after deleting the endpoint: Fast DDS will not delete a topic that is still in use. At
// count 0 the topic is deleted, and a later acquire_topic creates it anew.
void Participant::release_topic(fdds::Topic * topic)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = topics_.find(topic->get_name());
  if (found != topics_.end() && --found->second.second == 0) {
    participant_->delete_topic(topic);
    topics_.erase(found);
  }
}

// ---------------------------------------------------------------------------------------

class Writer
{
public:
  Writer(std::shared_ptr<Context> context, std::shared_ptr<Participant> participant,
         std::string topic_name, const message_type_support_callbacks_t * callbacks,
         const QoS & qos)
    : context_(std::move(context)),
      participant_(std::move(participant)),
      topic_name_(std::move(topic_name))
  {
    topic_ = participant_->acquire_topic(dds_topic_name(topic_name_), callbacks);
    fdds::DataWriterQos wqos = participant_->publisher()->get_default_datawriter_qos();
    apply_common_qos(wqos, qos);
    // Sends within write(), on the publishing thread, instead of handing over to a background
    // thread.
    wqos.publish_mode().kind = fdds::SYNCHRONOUS_PUBLISH_MODE;
    writer_ = participant_->publisher()->create_datawriter(topic_, wqos);
    if (writer_ == nullptr) {
      // No destructor runs after a throw here, so the topic use is given back by hand.
      participant_->release_topic(topic_);
      throw exceptions::RCLError("failed to create a DDS writer for topic '" + topic_name_ + "'");
    }
  }

  ~Writer()
  {
    participant_->publisher()->delete_datawriter(writer_);
    participant_->release_topic(topic_);
  }

  Writer(const Writer &) = delete;
  Writer & operator=(const Writer &) = delete;

  std::shared_ptr<Context> context_;
  std::shared_ptr<Participant> participant_;
  std::string topic_name_;
  fdds::Topic * topic_ = nullptr;
  fdds::DataWriter * writer_ = nullptr;
};

class Reader
{
public:
  Reader(std::shared_ptr<Participant> participant, std::shared_ptr<NodeSignal> signal,
         std::string topic_name, const message_type_support_callbacks_t * callbacks,
         const QoS & qos)
    : participant_(std::move(participant)),
      topic_name_(std::move(topic_name)),
      callbacks_(callbacks),
      listener_(std::move(signal))
  {
    topic_ = participant_->acquire_topic(dds_topic_name(topic_name_), callbacks);
    fdds::DataReaderQos rqos = participant_->subscriber()->get_default_datareader_qos();
    apply_common_qos(rqos, qos);
    // Listener calls can begin before this returns, so listener_ must already be built, which the
    // member initialisers ensure. The mask limits it to data-available events.
    reader_ = participant_->subscriber()->create_datareader(topic_, rqos, &listener_,
                                                            fdds::StatusMask::data_available());
    if (reader_ == nullptr) {
      participant_->release_topic(topic_);
      throw exceptions::RCLError("failed to create a DDS reader for topic '" + topic_name_ + "'");
    }
  }

  ~Reader()
  {
    // Deleting the reader waits for its listener calls; the listener goes after it.
    participant_->subscriber()->delete_datareader(reader_);
    participant_->release_topic(topic_);
  }

  Reader(const Reader &) = delete;
  Reader & operator=(const Reader &) = delete;

  class Listener : public fdds::DataReaderListener
  {
  public:
    explicit Listener(std::shared_ptr<NodeSignal> signal) : signal_(std::move(signal)) {}

    void on_data_available(fdds::DataReader *) override
    {
      // Set before notify(), so a thread woken by the signal finds the flag set.
      ready.store(true);
      signal_->notify();
    }

    std::atomic<bool> ready{true};  // look once at start, for samples that came early

  private:
    std::shared_ptr<NodeSignal> signal_;
  };

  std::shared_ptr<Participant> participant_;
  std::string topic_name_;
  const message_type_support_callbacks_t * callbacks_;
  Listener listener_;
  fdds::Topic * topic_ = nullptr;
  fdds::DataReader * reader_ = nullptr;
};

std::shared_ptr<Writer> create_writer(const std::shared_ptr<NodeCore> & node,
                                      const std::string & topic_name,
                                      const rosidl_message_type_support_t * type_support,
                                      const QoS & qos)
{
  const std::string resolved = node->resolve_topic_name(topic_name);
  return std::make_shared<Writer>(node->context, node->participant, resolved,
                                  fastcdr_callbacks(type_support, resolved), qos);
}

void publish(Writer & writer, const void * ros_message)
{
  // As rclcpp: a publication after shutdown is dropped quietly.
  if (!writer.context_->is_valid()) {
    return;
  }
  // The const_cast is there because write() takes a plain void pointer; serialize only passes the
  // message on to be read.
  if (!writer.writer_->write(const_cast<void *>(ros_message))) {
    // A shutdown may have come between the first check and the write; that failure is dropped
    // quietly as well.
    if (!writer.context_->is_valid()) {
      return;
    }
    throw exceptions::RCLError("failed to publish message on '" + writer.topic_name_ + "'");
  }
}

const std::string & topic_name(const Writer & writer) { return writer.topic_name_; }

size_t subscription_count(const Writer & writer)
{
  fdds::PublicationMatchedStatus status;
  if (writer.writer_->get_publication_matched_status(status) !=
      eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
    return 0;
  }
  return static_cast<size_t>(status.current_count);
}

// A negative timeout waits without limit. Otherwise it is split into whole seconds and the
// remaining nanoseconds: 1500 ms becomes 1 s and 500000000 ns. False means that the time ran out
// or the wait failed.
bool wait_for_all_acked(Writer & writer, std::chrono::nanoseconds timeout)
{
  eprosima::fastrtps::Duration_t max_wait = eprosima::fastrtps::c_TimeInfinite;
  if (timeout.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    max_wait = eprosima::fastrtps::Duration_t(static_cast<int32_t>(secs.count()),
                                              static_cast<uint32_t>((timeout - secs).count()));
  }
  return writer.writer_->wait_for_acknowledgments(max_wait) ==
         eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
}

std::shared_ptr<Reader> create_reader(const std::shared_ptr<NodeCore> & node,
                                      const std::string & topic_name,
                                      const rosidl_message_type_support_t * type_support,
                                      const QoS & qos)
{
  const std::string resolved = node->resolve_topic_name(topic_name);
  return std::make_shared<Reader>(node->participant, node->signal, resolved,
                                  fastcdr_callbacks(type_support, resolved), qos);
}

// Nothing leaves ros_message untouched. Dropped means a sample was consumed but could not be read,
// and ros_message may then be partly filled.
TakeResult take(Reader & reader, void * ros_message)
{
  RawSample sample;
  fdds::SampleInfo info;
  for (;;) {
    if (reader.reader_->take_next_sample(&sample, &info) !=
        eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      return TakeResult::Nothing;
    }
    // Samples without valid data only report a change of state, such as a writer going away, and
    // are skipped.
    if (info.valid_data) {
      break;
    }
  }
  try {
    if (sample.bytes.size() < kEncapsulationSize) {
      throw std::runtime_error("shorter than its encapsulation header");
    }
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char *>(sample.bytes.data()),
                                         sample.bytes.size());
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    // Takes the sender's byte order from the header, so it must come before the body is read.
    cdr.read_encapsulation();
    if (!reader.callbacks_->cdr_deserialize(cdr, ros_message)) {
      throw std::runtime_error("malformed body");
    }
  } catch (const std::exception & e) {
    RCUTILS_LOG_WARN_NAMED("rclcpp", "dropped a sample on '%s' that could not be deserialised (%s)",
                           reader.topic_name_.c_str(), e.what());
    return TakeResult::Dropped;
  } catch (...) {
    RCUTILS_LOG_WARN_NAMED("rclcpp", "dropped a sample on '%s' that could not be deserialised",
                           reader.topic_name_.c_str());
    return TakeResult::Dropped;
  }
  return TakeResult::Taken;
}

const std::string & topic_name(const Reader & reader) { return reader.topic_name_; }

size_t publisher_count(const Reader & reader)
{
  fdds::SubscriptionMatchedStatus status;
  if (reader.reader_->get_subscription_matched_status(status) !=
      eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
    return 0;
  }
  return static_cast<size_t>(status.current_count);
}

// Reads and clears in one step, so an arrival just afterwards sets the flag again and is not lost.
// The flag is only a hint: take() decides whether a sample is there.
bool consume_ready(Reader & reader) { return reader.listener_.ready.exchange(false); }

// Sets the flag without signalling the node, so it wakes nobody by itself.
void mark_ready(Reader & reader) { reader.listener_.ready.store(true); }

}  // namespace detail
}  // namespace rclcpp
