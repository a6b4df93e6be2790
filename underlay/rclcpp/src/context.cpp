/*
 * Keeps the state of a context from init to shutdown and ties the default context to process
 * signals. Context::init parses the ROS arguments and marks the context valid; Context::shutdown
 * marks it invalid, runs the hooks and then wakes the sleepers. The free functions act on the
 * default context unless given another. SIGINT and SIGTERM travel as one byte through a pipe to a
 * watcher thread, which calls the same shutdown. Where both locks are needed, shutdown_mutex is
 * taken before mutex.
 */
#include "rclcpp/context.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "participant.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/utilities.hpp"
#include "rcutils/allocator.h"
#include "rcutils/logging.h"
#include "rcutils/logging_macros.h"

namespace rclcpp {

struct Context::Impl
{
  mutable std::mutex mutex;  // guards the fields below
  bool valid = false;
  std::string shutdown_reason;
  InitOptions init_options;
  detail::RosArgs arguments;
  std::vector<OnShutdownCallback> hooks;
  std::vector<std::weak_ptr<detail::Waker>> wakers;

  // Held for a whole shutdown, so a concurrent shutdown returns only after the hooks ran.
  // Recursive: a hook may call shutdown itself.
  std::recursive_mutex shutdown_mutex;

  // Separate from mutex, so building a participant does not hold up is_valid() in other threads.
  // The pointer is weak: the context does not keep the participant alive.
  std::mutex participant_mutex;
  std::weak_ptr<detail::Participant> participant;
};

namespace {

// A negative default means that no general --log-level was given. The levels belong to rcutils and
// so to the whole process, not to one context.
void apply_log_levels(const detail::RosArgs & args)
{
  if (args.default_log_level >= 0) {
    rcutils_logging_set_default_logger_level(args.default_log_level);
  }
  for (const auto & [name, level] : args.log_levels) {
    if (rcutils_logging_set_logger_level(name.c_str(), level) != RCUTILS_RET_OK) {
      throw exceptions::InvalidROSArgsError("cannot set the level of logger '" + name + "'");
    }
  }
}

// A null argv gives an empty list, and null entries are left out.
std::vector<std::string> to_vector(int argc, char const * const argv[])
{
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    if (argv[i] != nullptr) {
      args.emplace_back(argv[i]);
    }
  }
  return args;
}

}  // namespace

Context::Context() : impl_(std::make_unique<Impl>()) {}

// Runs the hooks if the context is still valid; after an earlier shutdown the call just returns
// false.
Context::~Context()
{
  try {
    shutdown("context destructor was called while still not shutdown");
  } catch (...) {
    // A throwing hook must not escape a destructor.
  }
}

void Context::init(int argc, char const * const argv[], const InitOptions & init_options)
{
  // Waits for a shutdown under way in another thread, so its hooks are done before the state is
  // replaced.
  std::lock_guard<std::recursive_mutex> serial(impl_->shutdown_mutex);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->valid) {
    throw ContextAlreadyInitialized();
  }
  // Parsing and setting the log levels can throw, so they come before the first change to impl_,
  // and valid is set last. A bad argument leaves the context uninitialised, and init() can be
  // called again.
  detail::RosArgs args = detail::parse_ros_args(to_vector(argc, argv), 1, nullptr);
  if (init_options.auto_initialize_logging()) {
    detail::initialize_logging();
  }
  apply_log_levels(args);
  impl_->arguments = std::move(args);
  impl_->init_options = init_options;
  impl_->shutdown_reason.clear();
  // Hooks belong to one span from init to shutdown: those registered before init() are dropped
  // here.
  impl_->hooks.clear();
  impl_->valid = true;
}

bool Context::is_valid() const
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->valid;
}

const InitOptions & Context::get_init_options() const { return impl_->init_options; }

// Empty until the first shutdown, and again after each successful init().
std::string Context::shutdown_reason() const
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->shutdown_reason;
}

// Returns true only to the call that ended the valid state. A second thread blocks on
// shutdown_mutex until the hooks are done and then gets false; a hook that calls this gets false
// at once.
bool Context::shutdown(const std::string & reason)
{
  std::lock_guard<std::recursive_mutex> serial(impl_->shutdown_mutex);
  std::vector<OnShutdownCallback> hooks;
  std::vector<std::weak_ptr<detail::Waker>> wakers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->valid) {
      return false;
    }
    impl_->valid = false;
    impl_->shutdown_reason = reason;
    // Copied so that mutex is free while the hooks run; they may call is_valid() or on_shutdown()
    // without a deadlock. A hook added from then on goes into the member list and does not run in
    // this shutdown.
    hooks = impl_->hooks;
    wakers = impl_->wakers;
  }
  // A hook that throws must neither keep the later hooks from running nor leave the
  // executors asleep: they are woken only after every hook, so spin() returns after them.
  for (const auto & hook : hooks) {
    if (!hook) {
      continue;
    }
    try {
      hook();
    } catch (const std::exception & e) {
      RCUTILS_LOG_ERROR_NAMED("rclcpp", "shutdown hook failed: %s", e.what());
    } catch (...) {
      RCUTILS_LOG_ERROR_NAMED("rclcpp", "shutdown hook failed");
    }
  }
  for (const auto & weak : wakers) {
    if (auto waker = weak.lock()) {
      waker->notify();
    }
  }
  return true;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback)
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hooks.push_back(callback);
  return callback;
}

namespace detail {

// The lock spans the construction, so threads asking at the same time share one participant. Once
// the last owner has let go, the next call builds a new one.
std::shared_ptr<Participant> ContextAccess::participant(Context & context)
{
  std::lock_guard<std::mutex> lock(context.impl_->participant_mutex);
  auto participant = context.impl_->participant.lock();
  if (!participant) {
    participant = std::make_shared<Participant>();
    context.impl_->participant = participant;
  }
  return participant;
}

void ContextAccess::add_waker(Context & context, const std::weak_ptr<Waker> & waker)
{
  std::lock_guard<std::mutex> lock(context.impl_->mutex);
  auto & wakers = context.impl_->wakers;
  // Each sleep_for() adds an entry that expires when it returns; without this sweep the list would
  // grow with every call.
  for (auto it = wakers.begin(); it != wakers.end();) {
    it = it->expired() ? wakers.erase(it) : it + 1;
  }
  wakers.push_back(waker);
}

RosArgs ContextAccess::global_arguments(const Context & context)
{
  std::lock_guard<std::mutex> lock(context.impl_->mutex);
  return context.impl_->arguments;
}

}  // namespace detail

namespace contexts {

Context::SharedPtr get_global_default_context()
{
  static Context::SharedPtr context = std::make_shared<Context>();
  return context;
}

}  // namespace contexts

namespace {

// What the signal handler reads: plain globals, since it may touch nothing else.
std::atomic<int> g_signal_write_fd{-1};
struct sigaction g_old_int
{
};
struct sigaction g_old_term
{
};

// SIGINT and SIGTERM: the handler only writes the signal number into a pipe; a watcher
// thread reads it and shuts the default context down, running the hooks there.
class SignalHandlers
{
public:
  static SignalHandlers & instance()
  {
    static SignalHandlers handlers;
    return handlers;
  }

  void install()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a signal the watcher shuts the context down but leaves the handlers in place, so a new
    // init() can arrive here with them installed. A second sigaction would save on_signal as the
    // old handler, and chain() would then call it without end.
    if (installed_) {
      return;
    }
    // Comes first, so the pipe exists before a signal can reach on_signal, and a failure to create
    // it throws with the old handlers untouched.
    start_watcher();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = &SignalHandlers::on_signal;
    // SA_SIGINFO selects the three-argument handler; SA_RESTART lets many interrupted system calls
    // resume instead of failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &g_old_int);
    sigaction(SIGTERM, &action, &g_old_term);
    installed_ = true;
  }

  // Leaves the pipe and the watcher alive for a later install(). It must not join the watcher,
  // since a hook running on that thread can get here through rclcpp::shutdown().
  void uninstall()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!installed_) {
      return;
    }
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    installed_ = false;
  }

  SignalHandlers(const SignalHandlers &) = delete;
  SignalHandlers & operator=(const SignalHandlers &) = delete;

  ~SignalHandlers()
  {
    uninstall();
    if (watcher_.joinable()) {
      // Zero is the stop mark, which no signal number equals. Signals already in the pipe are read
      // before it.
      const char stop = 0;
      while (::write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
      }
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();  // exit() called from a shutdown hook
      } else {
        watcher_.join();
      }
    }
    if (read_fd_ >= 0) {
      // Cleared before the close, so a handler that runs from here on finds no descriptor to write
      // to.
      g_signal_write_fd.store(-1);
      ::close(read_fd_);
      ::close(write_fd_);
    }
  }

private:
  SignalHandlers() = default;

  void start_watcher()
  {
    if (watcher_.joinable()) {
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw exceptions::RCLError(std::string("cannot create the signal pipe: ") +
                                 std::strerror(errno));
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_signal_write_fd.store(fds[1]);
    // Started last, because the watcher reads read_fd_ without a lock and needs it set beforehand.
    watcher_ = std::thread([this] { watch(); });
  }

  void watch()
  {
    // Goes on after a shutdown, so a context that is initialised again also reacts to signals. A
    // signal that arrives during a slow hook waits in the pipe until the hook returns.
    for (;;) {
      char signo = 0;
      const ssize_t n = ::read(read_fd_, &signo, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || signo == 0) {
        return;
      }
      // An exception leaving a thread function would end the process through std::terminate.
      try {
        contexts::get_global_default_context()->shutdown("signal handler");
      } catch (const std::exception & e) {
        RCUTILS_LOG_ERROR_NAMED("rclcpp", "shutdown hook failed: %s", e.what());
      } catch (...) {
        RCUTILS_LOG_ERROR_NAMED("rclcpp", "shutdown hook failed");
      }
    }
  }

  // SA_SIGINFO tells which handler member was set. SIG_DFL and SIG_IGN are markers, not functions,
  // and are not called; so where the default action was saved, Ctrl-C leads to a shutdown instead
  // of killing the process.
  static void chain(const struct sigaction & old, int signo, siginfo_t * info, void * uctx)
  {
    if (old.sa_flags & SA_SIGINFO) {
      if (old.sa_sigaction != nullptr) {
        old.sa_sigaction(signo, info, uctx);
      }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN &&
               old.sa_handler != nullptr) {
      old.sa_handler(signo);
    }
  }

  static void on_signal(int signo, siginfo_t * info, void * uctx)
  {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    const char byte = static_cast<char>(signo);
    const int fd = g_signal_write_fd.load();
    if (fd >= 0) {
      // write() is permitted in a signal handler, unlike taking a lock or allocating. On Linux
      // SIGINT goes out as a byte of value 2 and SIGTERM as 15.
      ssize_t ignored = ::write(fd, &byte, 1);
      (void)ignored;
    }
    chain(signo == SIGINT ? g_old_int : g_old_term, signo, info, uctx);
    errno = saved_errno;
  }

  std::mutex mutex_;
  bool installed_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

Context::SharedPtr or_default(Context::SharedPtr context)
{
  return context ? context : contexts::get_global_default_context();
}

}  // namespace

void init(int argc, char const * const argv[], const InitOptions & init_options)
{
  auto context = contexts::get_global_default_context();
  context->init(argc, argv, init_options);
  if (init_options.shutdown_on_sigint) {
    // After the default context, so that it is destroyed first at exit and joins the
    // watcher while the context still exists.
    SignalHandlers::instance().install();
  }
}

std::vector<std::string> init_and_remove_ros_arguments(int argc, char const * const argv[],
                                                       const InitOptions & init_options)
{
  init(argc, argv, init_options);
  return remove_ros_arguments(argc, argv);
}

std::vector<std::string> remove_ros_arguments(int argc, char const * const argv[])
{
  std::vector<std::string> remaining;
  const auto args = to_vector(argc, argv);
  if (!args.empty()) {
    remaining.push_back(args.front());
  }
  // Called for remaining alone: the parsed settings are dropped, yet malformed ROS arguments still
  // throw and parameter files are read. "prog x --ros-args -p a:=1 -- y" returns prog, x and y.
  detail::parse_ros_args(args, 1, &remaining);
  return remaining;
}

bool ok(Context::SharedPtr context) { return or_default(std::move(context))->is_valid(); }

// The same test as ok(), so it is false again after a shutdown.
bool is_initialized(Context::SharedPtr context) { return ok(std::move(context)); }

bool shutdown(Context::SharedPtr context, const std::string & reason)
{
  auto default_context = contexts::get_global_default_context();
  if (!context) {
    context = default_context;
  }
  const bool ret = context->shutdown(reason);
  // Done even when ret is false: after a signal the context is already down while the handlers are
  // still installed.
  if (context == default_context) {
    SignalHandlers::instance().uninstall();
  }
  return ret;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context)
{
  or_default(std::move(context))->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context)
{
  context = or_default(std::move(context));
  auto waker = std::make_shared<detail::Waker>();
  // Registered before the first validity check. shutdown() clears valid and copies the wakers
  // under one lock, so either it sees this waker or is_valid() below returns false.
  detail::ContextAccess::add_waker(*context, waker);
  const auto deadline = std::chrono::steady_clock::now() + nanoseconds;
  const int64_t deadline_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  for (;;) {
    // Read before the checks, so a notify() that falls between them and wait() is measured against
    // the older generation and is not slept through.
    const uint64_t seen = waker->generation();
    // Validity is tested before the time, so a context that is down gives false even when the
    // deadline has passed. With a valid context, a zero or negative duration returns true at once.
    if (!context->is_valid()) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    waker->wait(seen, deadline_ns);
  }
}

}  // namespace rclcpp
