#include "uart_termios2.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdio>

namespace uart_termios2 {

bool configure_sbus_line(int fd, int baudrate)
{
  struct termios2 tio
  {
  };
  if (::ioctl(fd, TCGETS2, &tio) < 0) {
    std::perror("ioctl TCGETS2");
    return false;
  }

  // Parity and framing errors are checked by the driver, and bad bytes dropped.
  tio.c_iflag &=
    ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  tio.c_iflag |= IGNPAR | INPCK;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CIBAUD is left alone. While it reads back as 0 the kernel takes the input
  // speed to be the output speed; c_ispeed is set as well, and only counts
  // once CIBAUD holds BOTHER (another value there would be a fixed input rate).
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | PARODD | CRTSCTS);
  tio.c_cflag |= BOTHER | CS8 | CSTOPB | PARENB | CREAD | CLOCAL;
  // The receiver's rate is usually not a standard one, so no table lookup.
  tio.c_ispeed = static_cast<speed_t>(baudrate);
  tio.c_ospeed = static_cast<speed_t>(baudrate);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  if (::ioctl(fd, TCSETS2, &tio) < 0) {
    std::perror("ioctl TCSETS2");
    return false;
  }
  return true;
}

}  // namespace uart_termios2
