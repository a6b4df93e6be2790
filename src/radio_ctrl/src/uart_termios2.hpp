// Port set-up through termios2, kept apart because <asm/termbits.h> cannot be
// included together with glibc's <termios.h>.
#pragma once

namespace uart_termios2 {

// Reads the settings of the tty `fd`, turns them into a raw line of 8 data
// bits, even parity and 2 stop bits at `baudrate` (any integer, through
// BOTHER) and applies them at once. A failed request is reported with perror
// ("ioctl TCGETS2" / "ioctl TCSETS2") and gives false; fd stays open.
bool configure_sbus_line(int fd, int baudrate);

}  // namespace uart_termios2
