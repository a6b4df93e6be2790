// One-way latency of a small message between two processes on this host, through the
// rclcpp stand-in and, in the same run, through Fast DDS used directly with the same
// transports. Each side pings an echo process lock-step; one way is half a round trip.
//
//   rclcpp_latency_bench [round_trips]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "builtin_interfaces/msg/time.hpp"
#include "rclcpp/rclcpp.hpp"

// Handed to posix_spawn so that the echo process inherits ROS_DOMAIN_ID and joins the same domain.
extern char ** environ;

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The lock-step ping loop both variants share: `send(i)` publishes ping i, the echo
// callback calls `echoed(i)`.
class PingLoop
{
public:
  // Runs on the receiving thread while run() waits on another, so last_ is only touched under
  // mutex_.
  void echoed(int32_t seq)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = seq;
    cv_.notify_all();
  }

  bool wait_for(int32_t seq, std::chrono::milliseconds timeout)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate reads the stored number, so an echo that arrives before the wait begins is not
    // missed. It asks for an exact match, so a late echo of an older ping does not end the wait.
    return cv_.wait_for(lock, timeout, [&] { return last_ == seq; });
  }

  // Round trips in ns; empty when the peer never answered.
  std::vector<int64_t> run(const std::function<void(int32_t)> & send, int round_trips)
  {
    bool warm = false;
    // Repeats ping -1 until the echo process has started and been discovered, for at most 400 x 25
    // ms = 10 s.
    for (int tries = 0; tries < 400 && !warm; ++tries) {
      send(-1);
      warm = wait_for(-1, 25ms);
    }
    if (!warm) {
      return {};
    }
    for (int i = 0; i < 200; ++i) {  // warm caches and pools
      // Uses -2 down to -201, so leftover echoes of -1 cannot match here and no warm-up echo can
      // match a measured ping, which counts from 0. A timeout is ignored because these rounds are
      // not recorded.
      send(-2 - i);
      wait_for(-2 - i, 1s);
    }
    std::vector<int64_t> rtts;
    rtts.reserve(static_cast<size_t>(round_trips));
    for (int32_t i = 0; i < round_trips; ++i) {
      // The clock starts before send() and stops once this thread has woken, so serialization,
      // writing and the wake-up are all part of the figure.
      const auto t0 = SteadyClock::now();
      send(i);
      if (!wait_for(i, 2s)) {
        std::fprintf(stderr, "lost ping %d\n", i);
        // A lost ping is left out instead of being counted as 2 s, so the result can hold fewer
        // than round_trips entries.
        continue;
      }
      rtts.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0).count());
    }
    return rtts;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int32_t last_ = 0;
};

// ---- raw Fast DDS ------------------------------------------------------------------------

struct Stamp
{
  int32_t sec = 0;
  uint32_t nanosec = 0;
};

// builtin_interfaces/Time on the wire, written by hand.
class StampType : public fdds::TopicDataType
{
public:
  StampType()
  {
    // Reader and writer match on topic and type name, so both processes must register this same
    // name.
    setName("builtin_interfaces::msg::dds_::Time_");
    // Four bytes of CDR encapsulation header plus two four-byte fields;
    // getSerializedSizeProvider() gives the same 12.
    m_typeSize = 4 + 8;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void * data, rtps::SerializedPayload_t * payload) override
  {
    auto * s = static_cast<Stamp *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr cdr(fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = CDR_LE;
    cdr.serialize_encapsulation();
    cdr << s->sec << s->nanosec;
    payload->length = static_cast<uint32_t>(cdr.getSerializedDataLength());
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t * payload, void * data) override
  {
    auto * s = static_cast<Stamp *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr cdr(fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                               eprosima::fastcdr::Cdr::DDS_CDR);
    // Must come before the fields: it consumes the four header bytes and picks up the sender's
    // byte order.
    cdr.read_encapsulation();
    cdr >> s->sec >> s->nanosec;
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void *) override
  {
    return [] { return 12u; };
  }
  void * createData() override { return new Stamp(); }
  void deleteData(void * data) override { delete static_cast<Stamp *>(data); }
  bool getKey(void *, rtps::InstanceHandle_t *, bool) override { return false; }
};

// A participant with the stand-in's loopback transports, one writer and one reader.
class RawEndpoints : public fdds::DataReaderListener
{
public:
  RawEndpoints(const std::string & out_topic, const std::string & in_topic,
               std::function<void(const Stamp &)> on_sample)
    : on_sample_(std::move(on_sample))
  {
    fdds::DomainParticipantQos qos;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    // Keeps UDP traffic on the loopback interface.
    udp->interfaceWhiteList = {"127.0.0.1"};
    // The peer locator below has port 0, so Fast DDS works out the discovery ports itself, one per
    // participant id. This sets how many ids it tries, and thus how many participants on the host
    // can be found.
    udp->maxInitialPeersRange = 32;
    // Without this the default transports would be added to the two listed here and the comparison
    // would no longer be like for like.
    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.push_back(
      std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>());
    qos.transport().user_transports.push_back(udp);
    rtps::Locator_t loopback;
    loopback.kind = LOCATOR_KIND_UDPv4;
    loopback.port = 0;
    rtps::IPLocator::setIPv4(loopback, 127, 0, 0, 1);
    qos.wire_protocol().builtin.metatrafficMulticastLocatorList.clear();
    qos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(loopback);
    qos.wire_protocol().builtin.initialPeersList.push_back(loopback);
    const char * domain = std::getenv("ROS_DOMAIN_ID");
    participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(
      domain ? static_cast<uint32_t>(std::atoi(domain)) : 0, qos);
    fdds::TypeSupport type(new StampType());
    // Has to precede create_topic(), which looks the type up by name.
    type.register_type(participant_);
    out_ =
      participant_->create_topic("rt" + out_topic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    in_ =
      participant_->create_topic("rt" + in_topic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    pub_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    sub_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::DataWriterQos wqos = fdds::DATAWRITER_QOS_DEFAULT;
    wqos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    wqos.history().depth = 10;
    // Data sharing would bypass the transports configured above, so it is off for the writer and
    // the reader.
    wqos.data_sharing().off();
    writer_ = pub_->create_datawriter(out_, wqos);
    fdds::DataReaderQos rqos = fdds::DATAREADER_QOS_DEFAULT;
    rqos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    rqos.history().depth = 10;
    rqos.data_sharing().off();
    // The listener can fire from here on, on a Fast DDS thread; on_sample_ and writer_ are set by
    // then.
    reader_ = sub_->create_datareader(in_, rqos, this);
  }

  ~RawEndpoints() override
  {
    // The reader goes first, which ends the callbacks into this object. A participant cannot be
    // deleted while it still has entities, so the topics, publisher and subscriber go before it.
    sub_->delete_datareader(reader_);
    pub_->delete_datawriter(writer_);
    participant_->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }

  // The DDS call takes a non-const pointer, but StampType::serialize() only reads the sample.
  void write(const Stamp & s) { writer_->write(const_cast<Stamp *>(&s)); }

  void on_data_available(fdds::DataReader * reader) override
  {
    Stamp s;
    fdds::SampleInfo info;
    // One notification can stand for several samples, so the queue is drained until
    // take_next_sample() reports no more.
    while (reader->take_next_sample(&s, &info) ==
           eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      // A sample without valid data only reports a state change, such as a writer going away, and
      // must not count as an echo.
      if (info.valid_data) {
        on_sample_(s);
      }
    }
  }

private:
  std::function<void(const Stamp &)> on_sample_;
  fdds::DomainParticipant * participant_ = nullptr;
  fdds::Topic * out_ = nullptr;
  fdds::Topic * in_ = nullptr;
  fdds::Publisher * pub_ = nullptr;
  fdds::Subscriber * sub_ = nullptr;
  fdds::DataWriter * writer_ = nullptr;
  fdds::DataReader * reader_ = nullptr;
};

int raw_echo(const std::string & in, const std::string & out)
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the endpoints exist because new threads inherit the mask. Otherwise a Fast DDS
  // thread could receive SIGINT and the default action would kill the process before sigwait()
  // sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  RawEndpoints * self = nullptr;
  RawEndpoints endpoints(out, in, [&self](const Stamp & s) { self->write(s); });
  self = &endpoints;
  int signo = 0;
  // Parks this thread until stop() sends SIGINT; the echoing happens in the listener callback.
  // Returning then runs the RawEndpoints destructor.
  sigwait(&set, &signo);
  return 0;
}

std::vector<int64_t> raw_round(const std::string & ping, const std::string & pong, int n)
{
  // Declared before the endpoints so that it is destroyed after them, since their callback holds a
  // reference to it.
  PingLoop loop;
  RawEndpoints endpoints(ping, pong, [&loop](const Stamp & s) { loop.echoed(s.sec); });
  return loop.run(
    [&](int32_t seq) {
      Stamp s;
      s.sec = seq;
      endpoints.write(s);
    },
    n);
}

// ---- the stand-in ------------------------------------------------------------------------

int rclcpp_echo(int argc, char ** argv, const std::string & in, const std::string & out)
{
  rclcpp::init(argc, argv);
  auto node = rclcpp::Node::make_shared("latency_echo");
  auto pub = node->create_publisher<builtin_interfaces::msg::Time>(out, 10);
  // The reply is published straight from the callback with the message unchanged, so sec carries
  // the ping number back.
  auto sub = node->create_subscription<builtin_interfaces::msg::Time>(
    in, 10, [&pub](std::shared_ptr<builtin_interfaces::msg::Time> msg) { pub->publish(*msg); });
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}

std::vector<int64_t> rclcpp_round(const std::string & ping, const std::string & pong, int n)
{
  PingLoop loop;
  auto node = rclcpp::Node::make_shared("latency_ping");
  auto pub = node->create_publisher<builtin_interfaces::msg::Time>(ping, 10);
  auto sub = node->create_subscription<builtin_interfaces::msg::Time>(
    pong, 10,
    [&loop](std::shared_ptr<builtin_interfaces::msg::Time> msg) { loop.echoed(msg->sec); });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  // loop.run() blocks this thread, so the echoes have to be delivered by another one.
  std::thread spinner([&] { executor.spin(); });
  auto rtts = loop.run(
    [&](int32_t seq) {
      builtin_interfaces::msg::Time msg;
      msg.sec = seq;
      pub->publish(msg);
    },
    n);
  // Without the cancel, spin() would not return and join() would hang. Joining here also ends the
  // thread's use of loop and executor before they are destroyed.
  executor.cancel();
  spinner.join();
  return rtts;
}

// ---- driver ------------------------------------------------------------------------------

pid_t spawn_self(const std::vector<std::string> & args)
{
  std::vector<char *> argv;
  // The link resolves to the running binary, so both ends come from the same build. The array is
  // writable because argv takes char pointers.
  static char self[] = "/proc/self/exe";
  argv.push_back(self);
  for (const auto & a : args) {
    // These pointers borrow from args, which must stay alive until posix_spawn returns.
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return pid;
}

void stop(pid_t pid)
{
  kill(pid, SIGINT);
  int status = 0;
  // Waits for the exit as well as reaping the child, so the first echo process is gone before the
  // second round starts.
  waitpid(pid, &status, 0);
}

struct Figures
{
  double median_us = 0;
  double p99_us = 0;
};

// Takes a copy because it sorts. Dividing by 2000 halves the round trip and turns ns into us:
// 90000 ns becomes 45 us. With 2000 samples the median is entry 1000 and the p99 entry 1980,
// counted from 0.
Figures one_way(std::vector<int64_t> rtts)
{
  Figures f;
  if (rtts.empty()) {
    return f;
  }
  std::sort(rtts.begin(), rtts.end());
  f.median_us = static_cast<double>(rtts[rtts.size() / 2]) / 2000.0;
  f.p99_us = static_cast<double>(rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]) / 2000.0;
  return f;
}

}  // namespace

int main(int argc, char ** argv)
{
  // The echo modes are tested first, since argv[1] is otherwise read as the number of round trips.
  if (argc >= 4 && std::strcmp(argv[1], "--echo-rclcpp") == 0) {
    return rclcpp_echo(argc, argv, argv[2], argv[3]);
  }
  if (argc >= 4 && std::strcmp(argv[1], "--echo-raw") == 0) {
    return raw_echo(argv[2], argv[3]);
  }
  // Fewer than 100 round trips, or text that is not a number, becomes 100.
  const int n = argc >= 2 ? std::max(100, std::atoi(argv[1])) : 2000;
  // The process id keeps two simultaneous runs in one domain from answering each other's pings.
  const std::string base = "/latency_bench_" + std::to_string(getpid());

  rclcpp::init(argc, argv);
  // The echo side takes its input topic first, so it listens on ping and answers on pong.
  pid_t echo = spawn_self({"--echo-rclcpp", base + "/ping", base + "/pong"});
  const auto rclcpp_rtts = rclcpp_round(base + "/ping", base + "/pong", n);
  stop(echo);

  echo = spawn_self({"--echo-raw", base + "/raw_ping", base + "/raw_pong"});
  const auto raw_rtts = raw_round(base + "/raw_ping", base + "/raw_pong", n);
  stop(echo);
  rclcpp::shutdown();

  // Also protects the ratios below, as one_way() returns zeros for an empty list.
  if (rclcpp_rtts.empty() || raw_rtts.empty()) {
    std::fprintf(stderr, "an echo process never answered\n");
    return 1;
  }
  const Figures mine = one_way(rclcpp_rtts);
  const Figures raw = one_way(raw_rtts);
  std::printf(
    "one-way latency of builtin_interfaces/Time between two processes (half of %d "
    "lock-step round trips)\n",
    n);
  std::printf("  rclcpp stand-in : median %8.1f us   p99 %8.1f us\n", mine.median_us, mine.p99_us);
  std::printf("  raw Fast DDS    : median %8.1f us   p99 %8.1f us\n", raw.median_us, raw.p99_us);
  std::printf("  ratio stand-in / raw: median %.2f   p99 %.2f\n", mine.median_us / raw.median_us,
              mine.p99_us / raw.p99_us);
  return 0;
}
