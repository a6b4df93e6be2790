#include "mc/can_driver.hpp"

#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

CANDriver::CANDriver()
  : socket_fd_(-1), running_(false), callback_user_data_(nullptr), sends_in_progress_(0)
{
}

CANDriver::~CANDriver() { close(); }

bool CANDriver::open(const std::string & interface_name)
{
  if (running_) {
    return false;
  }
  const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) {
    std::perror("socket");
    return false;
  }

  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // Longer names are looked up by their first IFNAMSIZ - 1 characters.
  const std::size_t n = std::min(interface_name.size(), static_cast<std::size_t>(IFNAMSIZ - 1));
  std::memcpy(ifr.ifr_name, interface_name.data(), n);
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
    std::perror("ioctl");
    ::close(fd);
    return false;
  }

  sockaddr_can addr;
  std::memset(&addr, 0, sizeof addr);
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    std::perror("bind");
    ::close(fd);
    return false;
  }

  // A full transmit queue must fail the write at once, never stall a timer.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  socket_fd_ = fd;
  running_ = true;
  receive_thread_ = std::thread(&CANDriver::receiveThreadFunc, this);
  return true;
}

void CANDriver::close()
{
  if (!running_) {
    return;
  }
  running_ = false;
  if (receive_thread_.joinable()) {
    receive_thread_.join();
  }
  // A send that saw the flag still set finishes its write before the close.
  while (sends_in_progress_ > 0) {
    std::this_thread::yield();
  }
  if (socket_fd_ >= 0) {
    ::close(socket_fd_);
    socket_fd_ = -1;
  }
}

bool CANDriver::sendFrame(const CANFrame & frame)
{
  ++sends_in_progress_;
  if (!running_) {
    --sends_in_progress_;
    return false;
  }
  // A length above 8 is refused, as the kernel itself refuses it: truncating
  // would put a frame on the bus that the caller did not ask for.
  if (frame.dlc > CAN_MAX_DLEN) {
    --sends_in_progress_;
    errno = EINVAL;
    std::perror("write");
    return false;
  }

  can_frame out;
  std::memset(&out, 0, sizeof out);
  out.can_id = frame.id;
  if (frame.is_extended) {
    out.can_id |= CAN_EFF_FLAG;
  }
  if (frame.is_rtr) {
    out.can_id |= CAN_RTR_FLAG;
  }
  out.can_dlc = frame.dlc;
  std::memcpy(out.data, frame.data.data(), frame.dlc);

  const ssize_t written = ::write(socket_fd_, &out, sizeof out);
  const int saved_errno = errno;
  --sends_in_progress_;
  if (written != static_cast<ssize_t>(sizeof out)) {
    errno = saved_errno;
    std::perror("write");
    return false;
  }
  return true;
}

void CANDriver::setReceiveCallback(ReceiveCallback callback, void * user_data)
{
  receive_callback_ = std::move(callback);
  callback_user_data_ = user_data;
}

bool CANDriver::setFilter(const std::vector<can_filter> & filters)
{
  if (!running_) {
    return false;
  }
  filters_ = filters;
  return applyFilters();
}

bool CANDriver::addFilter(const can_filter & filter)
{
  filters_.push_back(filter);
  return applyFilters();
}

bool CANDriver::addFilters(const std::vector<can_filter> & filters)
{
  filters_.insert(filters_.end(), filters.begin(), filters.end());
  return applyFilters();
}

bool CANDriver::applyFilters()
{
  if (!running_) {
    return false;
  }
  if (filters_.empty()) {
    // An empty filter set on a raw socket receives nothing at all.
    (void)::setsockopt(socket_fd_, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0);
    return true;
  }
  if (::setsockopt(socket_fd_, SOL_CAN_RAW, CAN_RAW_FILTER, filters_.data(),
                   static_cast<socklen_t>(filters_.size() * sizeof(can_filter))) < 0) {
    std::perror("setsockopt");
    return false;
  }
  return true;
}

void CANDriver::receiveThreadFunc()
{
  pollfd pfd;
  pfd.fd = socket_fd_;
  pfd.events = POLLIN;
  pfd.revents = 0;
  while (running_) {
    // The time-out bounds how long close() waits for this thread.
    const int r = ::poll(&pfd, 1, 100);
    if (r < 0) {
      std::perror("poll");
      continue;
    }
    if (r == 0) {
      continue;
    }
    can_frame in;
    const ssize_t n = ::read(pfd.fd, &in, sizeof in);
    if (n != static_cast<ssize_t>(sizeof in) || !receive_callback_) {
      continue;
    }
    CANFrame frame{};
    frame.id = in.can_id & CAN_EFF_MASK;
    frame.is_extended = (in.can_id & CAN_EFF_FLAG) != 0;
    frame.is_rtr = (in.can_id & CAN_RTR_FLAG) != 0;
    // The kernel never delivers more than 8 on a classic socket; guard the copy anyway.
    frame.dlc = in.can_dlc;
    std::memcpy(frame.data.data(), in.data, std::min<std::size_t>(in.can_dlc, CAN_MAX_DLEN));
    receive_callback_(frame, callback_user_data_);
  }
}
