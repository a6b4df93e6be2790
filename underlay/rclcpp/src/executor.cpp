/*
 * Runs the timers and subscriptions of the added nodes on the thread that calls a spin function.
 * Each round snapshots the nodes' entities, runs what is ready and, if nothing ran and waiting is
 * allowed, sleeps on a waker until the next timer, the deadline or a notification. Nodes reach
 * that waker through their signal, which also keeps a node with one executor at a time. The spin
 * functions differ only in how they repeat rounds and when they stop.
 */
#include "rclcpp/executors.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp {

namespace detail {

// The predicate absorbs spurious wake-ups and returns at once if the generation moved on before
// the call. The largest int64 means no deadline; other values count nanoseconds on the steady
// clock, as steady_now_ns() does.
void Waker::wait(uint64_t seen, int64_t deadline_ns)
{
  std::unique_lock<std::mutex> lock(mutex_);
  auto changed = [&] { return generation_ != seen; };
  if (deadline_ns == std::numeric_limits<int64_t>::max()) {
    cv_.wait(lock, changed);
  } else {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    cv_.wait_until(lock, deadline, changed);
  }
}

}  // namespace detail

namespace executors {

namespace {

int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

}  // namespace

struct SingleThreadedExecutor::Impl
{
  Context::SharedPtr context;
  std::shared_ptr<detail::Waker> waker = std::make_shared<detail::Waker>();
  std::mutex mutex;  // guards nodes
  // Weak, so adding a node does not keep it alive; collect() drops the expired entries.
  std::vector<std::weak_ptr<detail::NodeCore>> nodes;
  std::atomic<bool> spinning{false};
  std::atomic<bool> cancel_requested{false};

  struct Work
  {
    std::vector<std::weak_ptr<TimerBase>> timers;
    std::vector<std::weak_ptr<SubscriptionBase>> subscriptions;
  };

  // Copies weak pointers under the locks and releases them before any callback runs. A callback
  // can therefore create a timer or subscription on its own node, which takes the same node mutex,
  // without deadlock. What it adds is seen in the next round.
  Work collect()
  {
    Work work;
    std::vector<std::shared_ptr<detail::NodeCore>> cores;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = nodes.begin(); it != nodes.end();) {
        if (auto core = it->lock()) {
          cores.push_back(std::move(core));
          ++it;
        } else {
          it = nodes.erase(it);
        }
      }
    }
    for (const auto & core : cores) {
      std::lock_guard<std::mutex> lock(core->mutex);
      work.timers.insert(work.timers.end(), core->timers.begin(), core->timers.end());
      work.subscriptions.insert(work.subscriptions.end(), core->subscriptions.begin(),
                                core->subscriptions.end());
    }
    return work;
  }

  bool keep_going() const { return !cancel_requested.load() && context->is_valid(); }

  // Runs what is ready: each due timer once, then one message per subscription, in the
  // order the node created them. With `just_one`, stops after the first piece of work.
  // Returns how many callbacks ran; sets `next_due_ns` to the earliest timer due time.
  size_t run_ready(const Work & work, bool just_one, int64_t & next_due_ns)
  {
    size_t executed = 0;
    next_due_ns = kForever;
    // One time stamp serves all timers of the round, so a timer that falls due during a callback
    // waits for the next round.
    const int64_t now = steady_now_ns();
    for (const auto & weak : work.timers) {
      if (!keep_going()) {
        return executed;
      }
      auto timer = weak.lock();  // only while someone else holds the timer
      if (!timer) {
        continue;
      }
      if (timer->claim_if_due(now)) {
        timer->execute_callback();
        ++executed;
        if (just_one) {
          return executed;
        }
      }
      // Read after the claim, so that a timer which just ran contributes its following due time.
      next_due_ns = std::min(next_due_ns, timer->next_call_ns());
    }
    for (const auto & weak : work.subscriptions) {
      if (!keep_going()) {
        return executed;
      }
      auto subscription = weak.lock();
      // The ready mark is consumed before the take, so data that arrives during the take can set
      // it again and is not missed.
      if (!subscription || !detail::consume_ready(subscription->get_reader_handle())) {
        continue;
      }
      if (subscription->take_and_execute()) {
        // There may be more waiting; look again next round.
        detail::mark_ready(subscription->get_reader_handle());
        ++executed;
        if (just_one) {
          return executed;
        }
      }
    }
    return executed;
  }

  // One round; waits until `deadline_ns` when nothing was ready. Returns callbacks run.
  size_t round(bool wait, bool just_one, int64_t deadline_ns)
  {
    // Must be read before collect(): a notification that comes after this point changes the
    // generation, so the wait below returns at once instead of sleeping through new work.
    const uint64_t seen = waker->generation();
    const Work work = collect();
    int64_t next_due = kForever;
    const size_t executed = run_ready(work, just_one, next_due);
    // After a callback there is no wait, because that callback may have made more work ready.
    if (executed == 0 && wait && keep_going()) {
      waker->wait(seen, std::min(next_due, deadline_ns));
    }
    return executed;
  }

  class SpinGuard
  {
  public:
    explicit SpinGuard(std::atomic<bool> & spinning) : spinning_(spinning)
    {
      // The exchange tests and sets in one step, so of two threads only one gets through. When it
      // throws, the destructor does not run, and the flag stays set for the spin that owns it.
      if (spinning_.exchange(true)) {
        throw std::runtime_error("spin() called while already spinning");
      }
    }
    ~SpinGuard() { spinning_.store(false); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard & operator=(const SpinGuard &) = delete;

  private:
    std::atomic<bool> & spinning_;
  };
};

SingleThreadedExecutor::SingleThreadedExecutor(Context::SharedPtr context)
  : impl_(std::make_unique<Impl>())
{
  impl_->context = context ? context : contexts::get_global_default_context();
  detail::ContextAccess::add_waker(*impl_->context, impl_->waker);
}

// Detaches the nodes that are still alive, so that another executor can take them.
SingleThreadedExecutor::~SingleThreadedExecutor()
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto & weak : impl_->nodes) {
    if (auto core = weak.lock()) {
      core->signal->detach();
    }
  }
}

void SingleThreadedExecutor::add_node(rclcpp::Node::SharedPtr node, bool notify)
{
  const auto & core = node->get_node_core();
  // Attaching comes first because it is the ownership test: a node held by any executor, this one
  // included, is refused before the list changes.
  if (!core->signal->attach(impl_->waker)) {
    throw std::runtime_error("Node has already been added to an executor.");
  }
  if (core->context != impl_->context) {
    detail::ContextAccess::add_waker(*core->context, impl_->waker);
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->nodes.push_back(core);
  }
  if (notify) {
    impl_->waker->notify();
  }
}

void SingleThreadedExecutor::remove_node(rclcpp::Node::SharedPtr node, bool notify)
{
  const auto & core = node->get_node_core();
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto & nodes = impl_->nodes;
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (it->lock() == core) {
        it = nodes.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
  }
  // Checked before detaching, so a node that belongs to another executor keeps its link.
  if (!found) {
    throw std::runtime_error("Node needs to be associated with this executor.");
  }
  core->signal->detach();
  if (notify) {
    impl_->waker->notify();
  }
}

void SingleThreadedExecutor::spin()
{
  Impl::SpinGuard guard(impl_->spinning);
  impl_->cancel_requested.store(false);
  while (impl_->keep_going()) {
    impl_->round(true, false, kForever);
  }
}

// Repeats rounds without waiting until one runs nothing. A max_duration of zero or less sets no
// time limit. The limit is checked between rounds, so a long callback can overrun it.
void SingleThreadedExecutor::spin_some(std::chrono::nanoseconds max_duration)
{
  Impl::SpinGuard guard(impl_->spinning);
  impl_->cancel_requested.store(false);
  const int64_t start = steady_now_ns();
  while (impl_->keep_going()) {
    if (max_duration.count() > 0 && steady_now_ns() - start >= max_duration.count()) {
      break;
    }
    if (impl_->round(false, false, kForever) == 0) {
      break;
    }
  }
}

// Runs at most one callback. A negative timeout waits without limit, and zero makes one pass over
// the ready work. A wake-up that brings no work starts another round with the same deadline, so
// the total wait does not grow.
void SingleThreadedExecutor::spin_once(std::chrono::nanoseconds timeout)
{
  Impl::SpinGuard guard(impl_->spinning);
  impl_->cancel_requested.store(false);
  const int64_t deadline = timeout.count() < 0 ? kForever : steady_now_ns() + timeout.count();
  while (impl_->keep_going()) {
    if (impl_->round(true, true, deadline) > 0 || steady_now_ns() >= deadline) {
      return;
    }
  }
}

void SingleThreadedExecutor::cancel()
{
  // The flag is set before the notification, so the spinning thread finds it when it wakes and
  // checks keep_going().
  impl_->cancel_requested.store(true);
  impl_->waker->notify();
}

}  // namespace executors

// Blocks until the node's context stops being valid. If a callback throws, remove_node() is
// skipped, but the executor's destructor still detaches the node.
void spin(rclcpp::Node::SharedPtr node)
{
  executors::SingleThreadedExecutor executor(node->get_node_core()->context);
  executor.add_node(node);
  executor.spin();
  executor.remove_node(node);
}

void spin_some(rclcpp::Node::SharedPtr node)
{
  executors::SingleThreadedExecutor executor(node->get_node_core()->context);
  executor.add_node(node);
  executor.spin_some();
  executor.remove_node(node);
}

}  // namespace rclcpp
