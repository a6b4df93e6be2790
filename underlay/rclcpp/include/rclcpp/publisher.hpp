/*
 * Sends messages of one type to a topic through a DDS writer held as an opaque handle.
 * PublisherBase holds the writer and answers the questions that do not depend on the message type,
 * and Publisher adds the typed publish() calls. Both overloads pass the message on as an untyped
 * address, so MessageT must match the type support the writer was created with.
 */
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/endpoints.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

template <typename AllocatorT = std::allocator<void>>
struct PublisherOptionsWithAllocator
{
  std::shared_ptr<AllocatorT> allocator = nullptr;
  CallbackGroup::SharedPtr callback_group = nullptr;
};
using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

class PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(PublisherBase)

  explicit PublisherBase(std::shared_ptr<detail::Writer> writer) : writer_(std::move(writer)) {}
  PublisherBase(const PublisherBase &) = delete;
  PublisherBase & operator=(const PublisherBase &) = delete;
  virtual ~PublisherBase() = default;

  // Points into a string obtained by reference from the writer, so do not keep it beyond the
  // publisher's life.
  const char * get_topic_name() const { return detail::topic_name(*writer_).c_str(); }
  // Matched subscriptions, in this process and in others.
  size_t get_subscription_count() const { return detail::subscription_count(*writer_); }
  // True once every matched reliable subscription acknowledged every sample.
  bool wait_for_all_acked(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1)) const
  {
    return detail::wait_for_all_acked(*writer_, timeout);
  }

protected:
  std::shared_ptr<detail::Writer> writer_;
};

// publish() may be called from any thread.
template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher<MessageT, AllocatorT>)

  using PublisherBase::PublisherBase;

  void publish(const MessageT & msg) { detail::publish(*writer_, &msg); }

  // Takes ownership: the message is freed on return, even when publishing throws. A null pointer
  // publishes nothing.
  template <typename DeleterT>
  void publish(std::unique_ptr<MessageT, DeleterT> msg)
  {
    if (msg) {
      detail::publish(*writer_, msg.get());
    }
  }
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
