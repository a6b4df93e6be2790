#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <functional>
#include <memory>
#include <string>

#include "rclcpp/init_options.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

namespace detail {
struct ContextAccess;
}  // namespace detail

// One initialisation of the client library: its arguments, its shutdown state and hooks,
// and its one DDS participant, shared by the nodes created in it.
class Context : public std::enable_shared_from_this<Context>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)

  using OnShutdownCallback = std::function<void()>;

  Context();
  Context(const Context &) = delete;
  Context & operator=(const Context &) = delete;
  // Shuts down if still valid, as rclcpp does.
  virtual ~Context();

  // Consumes the --ros-args sections of argv. Throws ContextAlreadyInitialized when valid,
  // exceptions::UnknownROSArgsError / InvalidROSArgsError on bad arguments.
  virtual void init(int argc, char const * const argv[],
                    const InitOptions & init_options = InitOptions());

  bool is_valid() const;
  const InitOptions & get_init_options() const;
  std::string shutdown_reason() const;

  // Marks the context shut down, runs the hooks (in registration order, on the calling
  // thread) and wakes every executor. A concurrent caller waits until the hooks have run.
  // Returns false when the context was not valid.
  virtual bool shutdown(const std::string & reason);

  virtual OnShutdownCallback on_shutdown(OnShutdownCallback callback);

private:
  friend struct detail::ContextAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace contexts {
Context::SharedPtr get_global_default_context();
}  // namespace contexts

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
