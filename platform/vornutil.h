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

#if defined(VORNUTIL_BUILD)
#define VU_API __attribute__((visibility("default")))
#else
#define VU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- serial ports ------------------------------------------------------ */

/** Open port with the record's codes: baudIndex 0..12 (110..115200),
 *  parityIndex 0..4 (none, odd, even, mark, space), dataBitsCode 0..3
 *  (5..8 bits), stopBitsCode 0..1 (1, 2 stop bits); flags must be 0. */
VU_API int spOpen(int port, int baudIndex, int parityIndex, int dataBitsCode,
                  int stopBitsCode, int flags);
/** Close the port; harmless on a closed port (returns 0). */
VU_API int spClose(int port);
/** Line driver: 1 RS-232, 2 RS-485 (TIOCSRS485 where supported), 3 RS-422. */
VU_API int spSetPortPhysicalLayer(int port, int iface);
/** Hardware (RTS/CTS) handshaking on or off. */
VU_API int spSetHandshaking(int port, int on);
/** Set RTS at once. Harmless on a device without modem lines. */
VU_API int spSetRTS(int port, int on);
/** Set DTR at once. Harmless on a device without modem lines. */
VU_API int spSetDTR(int port, int on);
/** Discard every received byte not yet read. */
VU_API int spPurgeDataUnread(int port);
/** *count := number of received bytes waiting. */
VU_API int spGetCountUnread(int port, int *count);
/** Read up to *count bytes into dst; *count := number read. flags 0. */
VU_API int spGetData(int port, unsigned char *dst, int *count, int flags);
/** Queue *length bytes for sending; never blocks. flags 0. */
VU_API int spPutData(int port, unsigned char *src, int *length, int flags);
/** *count := bytes queued but not yet sent (kernel queue and backlog). */
VU_API int spGetCountUnsent(int port, int *count);
/** *cts := 1 when CTS is asserted (0 on a device without modem lines). */
VU_API int spGetCTS(int port, int *cts);
/** *count := running 16-bit count of bytes received. */
VU_API int spGetDMACount(int port, uint16_t *count);
/** Device node that port opens; default "/dev/ttyS<n>". NULL restores it. */
VU_API int spSetDevice(int port, const char *path);
/** The open descriptor, for a host's poll(); -1 when closed. */
VU_API int spGetFd(int port);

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
/** Key's value as a signed integer (decimal or 0x hex); 0 when absent. */
VU_API int File_GetInt_Seek(FILE *f, long start, const char *key);
/** Key's value as a register number; -1 when absent, empty or not a number. */
VU_API int File_GetPtr_Seek(FILE *f, long start, const char *key);
/** Optional sign and decimal or 0x number at field; 0 when not a number. */
VU_API int Record_getval(const char *field);
/** Start of the next field of the line, or NULL at its end. */
VU_API char *skiptonext(const char *field);

#ifdef __cplusplus
}
#endif

#endif /* VORNUTIL_H */
