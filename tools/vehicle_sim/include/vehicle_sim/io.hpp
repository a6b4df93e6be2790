// Owners of the simulator's descriptors: a raw CAN socket on one interface and
// a pseudo-terminal whose slave side plays the radio receiver's serial port.
// Also used by the system tests and the benchmark.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vehicle_sim/frames.hpp"

namespace vehicle_sim {

class Fd
{
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd & operator=(const Fd &) = delete;
  Fd(Fd && o) noexcept : fd_(o.release()) {}
  Fd & operator=(Fd && o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release()
  {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// Non-blocking raw CAN socket bound to one interface. Frames this socket
// writes are not received back by it (the SocketCAN default).
class CanSocket
{
public:
  // Throws std::runtime_error with the system's reason when the interface
  // cannot be opened.
  explicit CanSocket(const std::string & ifname);

  int fd() const { return fd_.get(); }
  // Receive only these identifiers (exact match, standard or extended as
  // flagged); an empty list receives everything again.
  struct Id
  {
    uint32_t id;
    bool extended;
  };
  void set_filter(const std::vector<Id> & ids);
  // False when the kernel did not take the frame (reason in errno).
  bool send(const CanMsg & m);
  // One frame if one is queued, without waiting.
  std::optional<CanMsg> receive();
  // Waits up to `timeout` for one frame.
  std::optional<CanMsg> receive(std::chrono::milliseconds timeout);
  // Kernel receive time of the last frame returned (SO_TIMESTAMP, realtime),
  // when asked for with enable_timestamps().
  void enable_timestamps();
  std::chrono::system_clock::time_point last_timestamp() const { return last_ts_; }

private:
  Fd fd_;
  bool timestamps_ = false;
  std::chrono::system_clock::time_point last_ts_{};
};

// A pseudo-terminal in raw mode. The slave stays open for the whole life of
// the object, so the line keeps its settings and writes to the master never
// fail because nobody has the port open; a symlink can name the slave.
class Pty
{
public:
  // `devpts_dir` empty: the system's /dev/ptmx. Otherwise a devpts mount whose
  // own ptmx is used (for a guest whose /dev has no devpts).
  explicit Pty(const std::string & devpts_dir = {}, const std::string & link = {});
  ~Pty();
  Pty(const Pty &) = delete;
  Pty & operator=(const Pty &) = delete;

  int master() const { return master_.get(); }
  const std::string & slave_path() const { return slave_path_; }
  // The symlink if one was asked for, else the slave's own path.
  const std::string & port_path() const { return link_.empty() ? slave_path_ : link_; }
  // Writes all bytes or none: false when the line's buffer is full.
  bool write_frame(const uint8_t * data, std::size_t n);
  // Drops whatever sits unread in the slave's input queue.
  void flush_input();

private:
  Fd master_;
  Fd slave_;
  std::string slave_path_;
  std::string link_;
};

// The live control channel: a FIFO it made (and removes) or stdin ("-").
class Control
{
public:
  // Empty `path`: no channel (fd() is -1). Throws std::runtime_error when the
  // FIFO cannot be made or opened.
  explicit Control(const std::string & path);
  ~Control();
  Control(const Control &) = delete;
  Control & operator=(const Control &) = delete;

  int fd() const { return fd_; }
  // Complete lines read now, without waiting; closes stdin's side at end of file.
  std::vector<std::string> read_lines();

private:
  Fd owned_;
  int fd_ = -1;
  std::string made_;
  std::string pending_;
};

}  // namespace vehicle_sim
