/*
 * libvornutil: the device's utility library, as the driver sees it.
 *
 * Serial ports are named by number; every serial call takes the port number
 * first and returns 0 on success, nonzero on failure (a port that is not open
 * gives nonzero from every call). No call blocks: spPutData queues what the
 * kernel does not take at once and later calls flush it.
 *
 * Configuration lookups read "Key : value" / "Key = value" lines inside a
 * "[SECTION]" of an open text file; record fields are separated by blanks,
 * tabs or commas.
 */
#ifndef VORNUTIL_H
#define VORNUTIL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#if defined(VORNUTIL_BUILD)
#define VU_API __attribute__((visibility("default")))
#else
#define VU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- serial ports ------------------------------------------------------ */

/* Ports 0 .. VU_SP_MAX_PORTS-1. Result codes of the serial calls: */
#define VU_SP_MAX_PORTS 64
#define VU_SP_OK 0
#define VU_SP_EARG 1     /* port number out of range or bad argument     */
#define VU_SP_ENOTOPEN 2 /* port not open                                */
#define VU_SP_ENODEV 3   /* spOpen: the device node does not exist       */
#define VU_SP_EOPEN 4    /* spOpen: the device exists but cannot be opened */
#define VU_SP_ESETUP 5   /* spOpen: not a terminal, or the line settings were refused */
#define VU_SP_EHANGUP 6  /* the line hung up (other end gone, EIO): reopen it */
#define VU_SP_EIO 7      /* any other failure of the device              */
#define VU_SP_EFULL 8    /* spPutData: the frame does not fit the backlog; nothing queued */

/** Open port with the record's codes: baudIndex 0..12 (110..115200),
 *  parityIndex 0..4 (none, odd, even, mark, space), dataBitsCode 0..3
 *  (5..8 bits), stopBitsCode 0..1 (1, 2 stop bits); flags must be 0.
 *  Raw, non-blocking, CLOCAL|CREAD; an open port is closed first.
 *  Returns VU_SP_EARG, VU_SP_ENODEV, VU_SP_EOPEN or VU_SP_ESETUP on failure. */
VU_API int spOpen(int port, int baudIndex, int parityIndex, int dataBitsCode, int stopBitsCode, int flags);
/** Close the port, dropping any unsent backlog. On a closed port nothing
 *  happens and VU_SP_ENOTOPEN is returned. */
VU_API int spClose(int port);
/** Line driver: 1 RS-232, 2 RS-485, 3 RS-422. A driver with TIOCSRS485 gets
 *  RS-485 mode (RTS high while sending) for 2, RS-422 mode for 3 where the
 *  kernel headers know it (else RS-485 mode off, the transceiver being
 *  always on), and RS-485 mode off for 1. On a device without TIOCSRS485 (a
 *  pty, a plain UART) the choice is only remembered and the call returns 0.
 *  Other values: VU_SP_EARG. */
VU_API int spSetPortPhysicalLayer(int port, int iface);
/** Hardware (RTS/CTS) handshaking on or off. */
VU_API int spSetHandshaking(int port, int on);
/** Set RTS at once. Harmless on a device without modem lines. */
VU_API int spSetRTS(int port, int on);
/** Set DTR at once. Harmless on a device without modem lines. */
VU_API int spSetDTR(int port, int on);
/** Discard every received byte not yet read. */
VU_API int spPurgeDataUnread(int port);
/** Discard every byte queued for sending and not yet sent: the port's
 *  backlog and the driver's output queue (TCOFLUSH). */
VU_API int spPurgeDataUnsent(int port);
/** *count := number of received bytes waiting. */
VU_API int spGetCountUnread(int port, int *count);
/** Read up to *count bytes into dst; *count := number read (0 when none
 *  waits). flags 0. VU_SP_EHANGUP when the line hung up. */
VU_API int spGetData(int port, unsigned char *dst, int *count, int flags);
/** Queue *length bytes for sending; never blocks. flags 0. What the kernel
 *  does not take at once waits in a 4 KiB backlog of the port, flushed by
 *  every later call on it. A frame that does not fit the backlog whole is
 *  not sent at all: VU_SP_EFULL and *length := 0. */
VU_API int spPutData(int port, unsigned char *src, int *length, int flags);
/** *count := bytes queued but not yet sent: the driver's output queue
 *  (TIOCOUTQ) plus the backlog, and 1 while a UART whose line status is
 *  readable still shifts out its last characters. A pty passes bytes
 *  straight to its other end (TIOCOUTQ reads 0), so there only the backlog
 *  counts. */
VU_API int spGetCountUnsent(int port, int *count);
/** *cts := 1 when CTS is asserted (0 on a device without modem lines). */
VU_API int spGetCTS(int port, int *cts);
/** *count := running 16-bit count of bytes taken in by the receiver: bytes
 *  read, purged and still waiting, modulo 65536. */
VU_API int spGetDMACount(int port, uint16_t *count);
/** Device node that port opens (from its next spOpen); default
 *  "/dev/ttyS<n>". NULL restores it. Paths of 255 characters or more:
 *  VU_SP_EARG. */
VU_API int spSetDevice(int port, const char *path);
/** The open descriptor, for a host's poll(); -1 when closed. */
VU_API int spGetFd(int port);

/* ---- lines over the network ------------------------------------------- */

/* spSetDevice also takes a TCP line in place of a device node:
 *   "rtu+tcp://A:P"    RTU frames over TCP (an Ethernet-serial converter)
 *   "ascii+tcp://A:P"  ASCII frames over TCP
 *   "modbus+tcp://A:P" a Modbus TCP device: the port still takes and gives
 *                      RTU frames (unit, PDU, CRC); each request goes out as
 *                      an MBAP frame with a fresh transaction id, and only
 *                      the answer with that id comes back (CRC made here).
 *                      Frames with another id or protocol id are dropped and
 *                      counted; a stream that is not MBAP ends the connection.
 * A is a numeric IPv4 address or a bracketed IPv6 one ("[::1]"), P 1..65535.
 * spOpen starts a non-blocking connect (TCP_NODELAY) and returns at once,
 * also when the connect fails at once: the descriptor polls POLLOUT once
 * connected, POLLERR/POLLHUP when refused, and what is sent meanwhile waits
 * in the backlog. The line settings of
 * spOpen are not applied; the physical layer, handshaking, RTS and DTR calls
 * do nothing and spGetCTS says 1. spGetCountUnsent counts the bytes the
 * kernel has not sent yet (SIOCOUTQNSD) plus the backlog. When the peer
 * closed (once its bytes are read), refused or reset the connection, the
 * port closes itself: spGetFd gives -1 and the host reopens it. */
#define VU_LINE_SERIAL 0
#define VU_LINE_RTU_TCP 1
#define VU_LINE_ASCII_TCP 2
#define VU_LINE_MODBUS_TCP 3
#define VU_LINE_ESCHEME (-1) /* "x://..." with a scheme not listed above */
#define VU_LINE_EADDR (-2)   /* the address is not a numeric IPv4 or [IPv6] one */
#define VU_LINE_EPORT (-3)   /* ":P" missing or not 1..65535 */
#define VU_LINE_ENAME (-4)   /* a host name in place of A: the host resolves it and sets the numeric form */
/** The kind of line a device string names (VU_LINE_*). */
VU_API int spLineKind(const char *device);

/** A network line's counts since the process started, kept over reopens. */
struct vu_line_counters {
    uint32_t connects;        /* connections established */
    uint32_t connectFailures; /* connects refused, failed or abandoned */
    uint32_t lost;            /* established connections that ended */
    uint32_t dropped;         /* Modbus TCP frames not awaited (foreign id) */
    int lastError;            /* errno of the last failed connect or lost connection; 0: none or closed by the peer */
};
/** *counters := the port's network line counts (all 0 for a serial line). */
VU_API int spGetLineCounters(int port, struct vu_line_counters *counters);

/** Frame trace for a host: fn sees every frame spPutData accepts (dir 'T')
 *  and the bytes of every spGetData call that returned some (dir 'R'). One
 *  hook for all ports; NULL removes it. Set it while no port call runs. */
typedef void (*spTraceFn)(void *ctx, int port, int dir, const unsigned char *data, int len);
VU_API void spSetTraceHook(spTraceFn fn, void *ctx);

/* ---- system calls ------------------------------------------------------ */

/** Every system call of the serial layer goes through this table, so that a
 *  test can make any of them fail. The defaults call the kernel. */
struct vu_syscalls {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t n);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*tcflush)(int fd, int queue);
};
/** Install a table (copied; NULL entries keep the defaults); NULL restores
 *  the defaults. Call it while no port call runs. */
VU_API void vuSetSyscalls(const struct vu_syscalls *table);
/** The table in use. Copy it before installing another one. */
VU_API const struct vu_syscalls *vuGetSyscalls(void);

/* ---- CRC and pass-through --------------------------------------------- */

/** Modbus CRC-16; the low byte is the first CRC byte on the line. */
VU_API uint16_t CRC16(const unsigned char *buf, int len);
/** Hand a pass-through request to the handler: 0 accepted, else refused. */
VU_API int SchedulePT(int kind, void *cmd);
/** Install the pass-through handler; NULL refuses every request. */
VU_API void SetPTHandler(int (*handler)(int kind, void *cmd));

/* ---- configuration files ---------------------------------------------- */

/** Find "[section]" from the start of f (case and blanks ignored); nonzero
 *  when found, with the file positioned just after the section head. */
VU_API int File_Find_Section(FILE *f, const char *section);
/** First character of key's value; ' ' when absent or empty. */
VU_API char File_GetChar_Seek(FILE *f, long start, const char *key);
/** Key's value as a signed integer (decimal or 0x hex); 0 when absent or
 *  not a number. */
VU_API int File_GetInt_Seek(FILE *f, long start, const char *key);
/** Key's value as a register number; -1 when absent, empty or not a number. */
VU_API int File_GetPtr_Seek(FILE *f, long start, const char *key);
/** Optional sign and decimal or 0x number at field; 0 when not a number. */
/* Numbers: an optional sign, then decimal digits or 0x/0X and hex digits.
 * Values up to 4294967295 are taken modulo 2^32 (0xFFFFFFFF is -1); a value
 * beyond 32 bits is not a number. A key's value must be the number alone
 * (a trailing " # comment" aside); a record field is read up to its first
 * character that is not a digit. Lines longer than 511 characters are read
 * from their first 511 characters; the rest is skipped. */
VU_API int Record_getval(const char *field);
/** Start of the next field of the line, or NULL at its end. */
VU_API char *skiptonext(const char *field);

#ifdef __cplusplus
}
#endif

#endif /* VORNUTIL_H */
