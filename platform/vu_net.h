// Private to libvornutil: ports whose line is a TCP connection.
#ifndef VU_NET_H
#define VU_NET_H

#include "vornutil.h"

namespace vu::net {

// The line kind of a device string (VU_LINE_*), 0 for a device path.
int kindOf(const char *device);

// Starts a non-blocking connect for port to device (a network form); the
// socket is in fd. VU_SP_EARG for a malformed form, VU_SP_EOPEN when the
// socket cannot be made or the connect fails at once.
int open(int port, const char *device, int &fd);
// The port's socket is gone.
void closed(int port);
// Reads what the socket holds into the port's input, decoding MBAP on a
// Modbus TCP line. VU_SP_EHANGUP once the connection ended and every byte
// it brought has been taken, or the stream cannot be decoded.
int pump(int port, int fd);
// Input bytes waiting, as the engine sees them.
int waiting(int port);
// Takes up to want input bytes into dst; the number taken.
int take(int port, unsigned char *dst, int want);
// Drops the input waiting.
void dropInput(int port);
// The bytes to send for an engine frame into out (room bytes); their
// number, or -1 when the frame cannot go on this line (Modbus TCP: too
// short, CRC wrong, too long).
int encode(int port, const unsigned char *frame, int len, unsigned char *out, int room);
// The send form of a socket write (no SIGPIPE).
ssize_t send(int fd, const void *buf, size_t n);

}  // namespace vu::net

#endif
