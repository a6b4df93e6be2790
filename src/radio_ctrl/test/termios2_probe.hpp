// termios2 view of a tty for the serial-port tests. Its own translation unit
// because <asm/termbits.h> and <termios.h> cannot meet in one.
//
// The test program is linked with -Wl,--wrap=ioctl: every ioctl goes through
// a seam here that records the TCGETS2 reply and the TCSETS2 request, and can
// make the next TCSETS2 fail.
#pragma once

#include <cstdint>

namespace termios2_probe {

struct LineSettings
{
  bool cs8, cstopb, parenb, parodd, crtscts, cread, clocal, bother;
  bool ignpar, inpck, ignbrk, brkint, parmrk, istrip, inlcr, igncr, icrnl, ixon;
  bool opost;
  bool echo, echonl, icanon, isig, iexten;
  uint32_t ispeed, ospeed;
  uint8_t vmin, vtime;
};

// Current settings of `fd`; false when TCGETS2 fails.
bool read_settings(int fd, LineSettings & out);

// Settings of the last TCSETS2 request made through ioctl; false if none.
bool last_request(LineSettings & out);
// True when the last TCSETS2 request differs from the last TCGETS2 reply only
// in the flags, speeds and control characters that the port set-up names.
bool last_request_keeps_other_bits();
// Makes the next TCSETS2 fail with `err` without reaching the driver.
void fail_next_tcsets2(int err);
void reset();

}  // namespace termios2_probe
