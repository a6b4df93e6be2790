/*
 * Delivers incoming messages to user callbacks. A SubscriptionBase shares ownership of a
 * detail::Reader, and the executor drives it through take_and_execute() without knowing the
 * message type. Subscription<MessageT> supplies the typed half: it takes one sample into a fresh
 * message and passes it to a std::function. make_subscription_callback builds that function from
 * whatever form the user callback has, so the form is settled at compile time and not per message.
 */
#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/endpoints.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

template <typename AllocatorT = std::allocator<void>>
struct SubscriptionOptionsWithAllocator
{
  std::shared_ptr<AllocatorT> allocator = nullptr;
  CallbackGroup::SharedPtr callback_group = nullptr;
};
using SubscriptionOptions = SubscriptionOptionsWithAllocator<std::allocator<void>>;

class SubscriptionBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(SubscriptionBase)

  explicit SubscriptionBase(std::shared_ptr<detail::Reader> reader) : reader_(std::move(reader)) {}
  SubscriptionBase(const SubscriptionBase &) = delete;
  SubscriptionBase & operator=(const SubscriptionBase &) = delete;
  virtual ~SubscriptionBase() = default;

  // Points into the reader's own string, so it is valid only as long as the reader lives.
  const char * get_topic_name() const { return detail::topic_name(*reader_).c_str(); }
  // Matched publishers, in this process and in others.
  size_t get_publisher_count() const { return detail::publisher_count(*reader_); }

  // Run by the executor: takes the oldest waiting message and hands it to the callback.
  // False when nothing was waiting.
  virtual bool take_and_execute() = 0;

  detail::Reader & get_reader_handle() const { return *reader_; }

protected:
  std::shared_ptr<detail::Reader> reader_;
};

namespace detail {

// Wraps a user callback taking the message in any of the forms rclcpp accepts:
// std::shared_ptr<T> (also const T and by reference), std::unique_ptr<T> or const T &.
template <typename MessageT, typename CallbackT>
std::function<void(std::shared_ptr<MessageT>)> make_subscription_callback(CallbackT && callback)
{
  using Fn = typename std::decay<CallbackT>::type;
  Fn fn(std::forward<CallbackT>(callback));
  // Tested first because a std::unique_ptr converts to a std::shared_ptr: were the next branch
  // first, shared_ptr callbacks would match it too and cost a second message object.
  if constexpr (std::is_invocable<Fn &, std::shared_ptr<MessageT>>::value) {
    return [fn = std::move(fn)](std::shared_ptr<MessageT> msg) mutable { fn(std::move(msg)); };
  } else if constexpr (std::is_invocable<Fn &, std::unique_ptr<MessageT>>::value) {
    return [fn = std::move(fn)](std::shared_ptr<MessageT> msg) mutable {
      // The callback wants sole ownership, which a shared_ptr cannot give up, so the content is
      // moved into a new message and the shared one is left moved-from.
      fn(std::make_unique<MessageT>(std::move(*msg)));
    };
  } else {
    static_assert(std::is_invocable<Fn &, const MessageT &>::value,
                  "subscription callback must take std::shared_ptr<MessageT>, "
                  "std::unique_ptr<MessageT> or const MessageT &");
    return [fn = std::move(fn)](std::shared_ptr<MessageT> msg) mutable { fn(*msg); };
  }
}

}  // namespace detail

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Subscription<MessageT, AllocatorT>)

  Subscription(std::shared_ptr<detail::Reader> reader,
               std::function<void(std::shared_ptr<MessageT>)> callback)
    : SubscriptionBase(std::move(reader)), callback_(std::move(callback))
  {
  }

  // A dropped sample also returns true: one was consumed, and more may be waiting behind it. Each
  // call allocates its own message, so a callback may keep the pointer after it returns.
  bool take_and_execute() override
  {
    auto msg = std::make_shared<MessageT>();
    switch (detail::take(*reader_, msg.get())) {
      case detail::TakeResult::Nothing:
        return false;
      case detail::TakeResult::Dropped:
        return true;
      case detail::TakeResult::Taken:
        break;
    }
    callback_(std::move(msg));
    return true;
  }

private:
  std::function<void(std::shared_ptr<MessageT>)> callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
