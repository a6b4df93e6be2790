/*
 * Sets up and drives the simulator's endpoints: a raw CAN socket, a raw-mode pseudo-terminal and a
 * line-based control channel. Constructors do the whole setup and throw std::runtime_error with
 * the errno text when a step fails; descriptors already opened sit in Fd members, so unwinding
 * closes them. Later sends, frame writes and reads report trouble through their return values. The
 * descriptors opened here are non-blocking, and only the CAN receive with a timeout waits, in
 * poll().
 */
#include "vehicle_sim/io.hpp"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vehicle_sim {

namespace {

// Reads errno, so call it right after the failed system call, before anything can overwrite it.
[[noreturn]] void fail(const std::string & what)
{
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Fd & Fd::operator=(Fd && o) noexcept
{
  if (this != &o) {
    // release() empties the source first, so one object at most owns the descriptor.
    reset(o.release());
  }
  return *this;
}

// Closes the descriptor held so far and takes over the new one. Never pass the one already held:
// it would be closed and then kept.
void Fd::reset(int fd)
{
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

CanSocket::CanSocket(const std::string & ifname)
{
  fd_.reset(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
  if (!fd_) {
    fail("CAN socket");
  }
  ifreq ifr{};
  // Copying one byte less than the zeroed field holds keeps the name terminated; a longer name is
  // cut.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_.get(), SIOCGIFINDEX, &ifr) < 0) {
    fail("CAN interface " + ifname);
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    fail("bind to " + ifname);
  }
}

void CanSocket::set_filter(const std::vector<Id> & ids)
{
  std::vector<can_filter> f;
  for (const auto & i : ids) {
    // The mask includes the extended flag, so a filter for standard 0x401 rejects an extended
    // frame whose low bits are also 0x401.
    f.push_back({i.id | (i.extended ? CAN_EFF_FLAG : 0u),
                 (i.extended ? CAN_EFF_MASK : CAN_SFF_MASK) | CAN_EFF_FLAG});
  }
  if (f.empty()) {
    // Mask 0 compares no bits and matches every frame, whereas a zero-length filter list would
    // receive nothing.
    f.push_back({0, 0});
  }
  if (::setsockopt(fd_.get(), SOL_CAN_RAW, CAN_RAW_FILTER, f.data(),
                   static_cast<socklen_t>(f.size() * sizeof(can_filter))) < 0) {
    fail("CAN_RAW_FILTER");
  }
}

bool CanSocket::send(const CanMsg & m)
{
  can_frame f{};
  f.can_id = m.id | (m.extended ? CAN_EFF_FLAG : 0u);
  // Capped at the size of both data arrays, which bounds the copy below.
  f.can_dlc = m.dlc > 8 ? 8 : m.dlc;
  std::memcpy(f.data, m.data.data(), f.can_dlc);
  return ::write(fd_.get(), &f, sizeof f) == static_cast<ssize_t>(sizeof f);
}

void CanSocket::enable_timestamps()
{
  const int on = 1;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
    fail("SO_TIMESTAMP");
  }
  timestamps_ = true;
}

std::optional<CanMsg> CanSocket::receive()
{
  can_frame f{};
  iovec iov{&f, sizeof f};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(timeval))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  const ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
  // An empty queue, a read error and a CAN error frame all give nullopt; the error frame is
  // consumed.
  if (n != static_cast<ssize_t>(sizeof f) || (f.can_id & CAN_ERR_FLAG)) {
    return std::nullopt;
  }
  if (timestamps_) {
    for (cmsghdr * c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
        timeval tv{};
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        last_ts_ = std::chrono::system_clock::time_point(std::chrono::seconds(tv.tv_sec) +
                                                         std::chrono::microseconds(tv.tv_usec));
      }
    }
  }
  CanMsg m;
  m.extended = (f.can_id & CAN_EFF_FLAG) != 0;
  m.id = f.can_id & (m.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  m.dlc = f.can_dlc > 8 ? 8 : f.can_dlc;
  std::memcpy(m.data.data(), f.data, m.dlc);
  return m;
}

std::optional<CanMsg> CanSocket::receive(std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Loops because poll() may return early on a signal, or for an error frame that receive()
  // discards. Reading comes before the deadline check, so a zero timeout still returns a queued
  // frame.
  for (;;) {
    if (auto m = receive()) {
      return m;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    // The cast truncates: with 3.7 ms left it gives 3, and the added 1 keeps poll() from timing
    // out before the deadline.
    pollfd p{fd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

Pty::Pty(const std::string & devpts_dir, const std::string & link)
{
  if (devpts_dir.empty()) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_) {
      fail("/dev/ptmx");
    }
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      fail("unlocking the pty");
    }
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) {
      fail("ptsname");
    }
    slave_path_ = name;
  } else {
    master_.reset(
      ::open((devpts_dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_) {
      fail(devpts_dir + "/ptmx");
    }
    int unlock = 0;
    unsigned int n = 0;
    // Asks the master for its number, since a separate mount needs its own path: number 3 becomes
    // devpts_dir + "/3".
    if (::ioctl(master_.get(), TIOCSPTLCK, &unlock) != 0 ||
        ::ioctl(master_.get(), TIOCGPTN, &n) != 0) {
      fail("unlocking the pty");
    }
    slave_path_ = devpts_dir + "/" + std::to_string(n);
  }
  // Must follow the unlock, as a locked slave cannot be opened.
  slave_.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!slave_) {
    fail(slave_path_);
  }
  // Raw before anyone reads: canonical mode would turn 0x0D into 0x0A and echo.
  termios t{};
  if (::tcgetattr(slave_.get(), &t) != 0) {
    fail("tcgetattr");
  }
  ::cfmakeraw(&t);
  if (::tcsetattr(slave_.get(), TCSANOW, &t) != 0) {
    fail("tcsetattr");
  }
  if (!link.empty()) {
    struct stat st
    {
    };
    // lstat() looks at the link itself, so a dangling one is found too. A regular file makes
    // symlink() fail.
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ::unlink(link.c_str());  // a stale link of an earlier run; anything else stays
    }
    if (::symlink(slave_path_.c_str(), link.c_str()) != 0) {
      fail("symlink " + link);
    }
    // Recorded only after success, so the destructor removes only a link made here.
    link_ = link;
  }
}

Pty::~Pty()
{
  if (!link_.empty()) {
    ::unlink(link_.c_str());
  }
}

bool Pty::write_frame(const uint8_t * data, std::size_t n)
{
  // A partial write counts as lost; the receiver resynchronises on the next header.
  return ::write(master_.get(), data, n) == static_cast<ssize_t>(n);
}

void Pty::flush_input() { ::tcflush(slave_.get(), TCIFLUSH); }

Control::Control(const std::string & path)
{
  if (path.empty()) {
    return;
  }
  if (path == "-") {
    // Not put in owned_, so the destructor leaves stdin open.
    fd_ = STDIN_FILENO;
    return;
  }
  struct stat st
  {
  };
  if (::stat(path.c_str(), &st) != 0) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    }
    // A path that already existed is not recorded and so outlives this object.
    made_ = path;
  }
  // Read-write so that the FIFO never reports end of file between writers.
  owned_.reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!owned_) {
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  }
  fd_ = owned_.get();
}

Control::~Control()
{
  if (!made_.empty()) {
    ::unlink(made_.c_str());
  }
}

// Does one read of up to 1024 bytes per call and keeps an unfinished line in pending_.
// "status\nwa" yields "status"; a later "it 5\n" completes "wait 5".
std::vector<std::string> Control::read_lines()
{
  std::vector<std::string> lines;
  if (fd_ < 0) {
    return lines;
  }
  char buf[1024];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // End of file turns the channel off: fd() becomes -1 and later calls return no lines.
  if (n == 0) {
    fd_ = -1;
  } else if (n > 0) {
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t pos;
  while ((pos = pending_.find('\n')) != std::string::npos) {
    lines.push_back(pending_.substr(0, pos));
    pending_.erase(0, pos + 1);
  }
  return lines;
}

}  // namespace vehicle_sim
