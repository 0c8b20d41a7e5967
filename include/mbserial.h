/*
 * mbserial: serial Modbus driver library for embedded Linux gateways.
 *
 * Public C interface. Every record, exported table, variable and function of
 * libmbserial.so is declared here; nothing else is exported.
 *
 * Conventions
 *  - No function blocks, sleeps or allocates after MB_Open: a host drives the
 *    ports by calling ModbusRun() over and over with the microseconds that
 *    have passed since the previous call for that port.
 *  - Every failure is an integer result or a code left in a record.
 *  - Text is written NUL-terminated into the caller's buffer and never past
 *    the size the caller gives.
 *  - The register database is guarded by one named semaphore; every accessor
 *    takes it for exactly one access. It is not recursive.
 */
#ifndef MBSERIAL_H
#define MBSERIAL_H

#include <stdint.h>
#include <stdio.h>
#include <pthread.h>
#include <semaphore.h>

#include "mbserial_codes.h"

#if defined(MBSERIAL_BUILD)
#define MBS_API __attribute__((visibility("default")))
#else
#define MBS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MBSERIAL_VERSION "0.1.0"

/** Version text of the loaded library, e.g. "0.1.0". */
MBS_API const char *MB_Version(void);

/* ======================================================================== */
/* Records                                                                  */
/* ======================================================================== */

/** Number of entries of a master port's command table. */
#define MB_MAX_CMDS 100
/** Size of each of a port's three frame buffers. */
#define MB_PORT_BUFFER 600

/** One entry of a master port's command table. All-zero = disabled. */
typedef struct MBCmd {
    uint16_t enable;       /* 0 disabled, 1 periodic, 2 on change, 3 on change with reset ("EN") */
    uint16_t dbAddr;       /* database location, unit by function class ("MBREG") */
    uint16_t node;         /* slave address 1..255, 0 = broadcast (writes only) ("NODE") */
    uint16_t func;         /* Modbus function 1..7, 15, 16 ("FUNC") */
    uint16_t slaveAddr;    /* first item in the slave ("ADDRS") */
    uint16_t count;        /* number of items ("COUNT") */
    uint16_t swapCode;     /* 0..3 ("SWAP") */
    uint16_t pollInterval; /* enable 1: ticks between sends ("POLLINT") */
    int32_t pollTimer;     /* ticks since last due, 0..65535 */
} MBCmd;

/** The seven traffic counters of a port, in record order (wrap at 65536). */
typedef struct MBCounters {
    uint16_t cmdRequests;
    uint16_t cmdResponses;
    uint16_t cmdErrors;
    uint16_t requests;
    uint16_t responses;
    uint16_t errorsSent;
    uint16_t errorsReceived;
} MBCounters;

/** One serial Modbus port: configuration, engine state, counters, buffers
 *  and command table in one fixed block. The host allocates it zero-filled. */
typedef struct MBPort {
    /* configuration */
    char enabled;          /* 'Y' runs, 'N' ignored */
    int16_t type;          /* 1 slave, 0 master */
    int16_t rsInterface;   /* 1 RS-232, 2 RS-485, 3 RS-422 */
    int16_t cmdControlReg; /* first command-control register, -1 none */
    int16_t enableReg;     /* register whose 0 holds the port idle, -1 none */
    int32_t slaveId;       /* own slave address (low byte compared) */
    int16_t bitInOffset;
    int16_t wordInOffset;
    int16_t outputOffset;
    int16_t holdingOffset;
    char floatFlag; /* 'Y': registers from floatStart on are 32-bit floats */
    int16_t floatStart;
    int16_t floatOffset;
    int16_t func99Offset;  /* register counting function 99 requests, <= 0 none */
    int16_t protocol;      /* 0 RTU, 1 ASCII */
    uint16_t baudIndex;    /* 0..12 into baud[] */
    int16_t parityIndex;   /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    int16_t dataBitsCode;  /* 0..3 for 5..8 data bits */
    int16_t stopBitsCode;  /* 0 one, 1 two */
    uint16_t minRespDelay; /* ms */
    uint16_t rtsOn;        /* ms */
    uint16_t rtsOff;       /* ms */
    char useCts;           /* 'Y': CTS must be asserted after rtsOn */
    uint16_t comPort;      /* serial port number, set by MBP_OpenPort */
    uint16_t lineFlags;    /* MB_LINE_* bits; 0 (as MBP_InitConfig sets it) keeps
                              the RTS handling above ("RTS Control" Y) */

    /* run-time state */
    int16_t state;
    int32_t cmdTxLength;
    int32_t cmdRxCount;
    int32_t cmdRxExpected;
    int32_t cmdRxFrameLength;
    int32_t txLength;
    int32_t rxCount;
    int32_t rxExpected;
    int32_t rxStage;
    int32_t comState;
    int32_t rxFrameLength;
    int32_t timer;           /* us */
    int32_t charTimer;       /* us */
    int32_t interMsgTimeout; /* us */
    uint16_t eomDelay;       /* ms */
    uint16_t dmaCount;
    int16_t cmdCount;
    uint16_t minCmdDelay; /* ms */
    uint16_t respTimeout; /* ms */
    int16_t retryCount;
    int16_t curCmd;
    int16_t retries;
    uint16_t errDelay;

    /* counters: the MBCounters block */
    uint16_t cmdRequests;
    uint16_t cmdResponses;
    uint16_t cmdErrors;
    uint16_t requests;
    uint16_t responses;
    uint16_t errorsSent;
    uint16_t errorsReceived;

    /* error codes and lists */
    uint16_t cfgErr;
    int16_t curErr;
    int16_t lastErr;
    uint16_t cmdErrList[MB_MAX_CMDS];
    int16_t slaveStatus[256];
    uint16_t slaveErrDelay[256];

    /* buffers and command table */
    unsigned char buffer[MB_PORT_BUFFER];
    unsigned char cmdTxBuffer[MB_PORT_BUFFER];
    unsigned char cmdRxBuffer[MB_PORT_BUFFER];
    MBCmd cmds[MB_MAX_CMDS];
} MBPort;

/** lineFlags: the line needs no RTS direction control ("RTS Control : N").
 *  Both engines then neither raise nor drop RTS and wait neither rtsOn nor
 *  rtsOff: a frame is handed over at once (after the CTS check when useCts
 *  is 'Y') and the transmission ends as soon as it has left the port.
 *  MBP_OpenPort leaves RTS as the driver set it. For lines whose adapter
 *  switches the direction itself (RS-232, RS-422, most USB and DIN-rail
 *  RS-485 adapters, the kernel's RS-485 mode, which times RTS on its own). */
#define MB_LINE_NO_RTS 0x0001

/** The counter block of a port, as handed to the slave server. */
static inline MBCounters *MBP_Counters(MBPort *port) { return (MBCounters *)(void *)&port->cmdRequests; }

/** A routed request: one slot per master port, filled by the host, served
 *  by the master engine between two commands with the port's own timing and
 *  retries (ModbusRunRouted). The host fills request and length, sets burst
 *  and then state MB_ROUTE_WAITING; the engine sets MB_ROUTE_ACTIVE while it
 *  is on the line and MB_ROUTE_DONE with result (and, when answered, the
 *  slave's frame in response) at the end; the host reads it and sets
 *  MB_ROUTE_EMPTY. Address 0 is a broadcast: sent, nothing awaited.
 *  A response is taken only from the addressed slave for the request's
 *  function (or its exception) with a right CRC; anything else counts in
 *  errors and is retried like a command. RTU responses are read as they
 *  arrive and end at the function's length where it is known, else after a
 *  quiet line of 3.5 characters and the End of Message Delay (without the
 *  1 ms floor of interMsgTimeout; a host's own interMsgTimeout, such as a
 *  network line's frame gap, is kept); ASCII responses end at their LF. */
typedef struct MBRoute {
    int16_t state;          /* MB_ROUTE_* state */
    int16_t result;         /* MB_ROUTE_* result, once DONE */
    uint16_t burst;         /* host: routed requests at most between two
                               commands while a command is due (0 counts as 1) */
    uint16_t served;        /* engine: routed requests since the last command */
    uint16_t errors;        /* engine: foreign, damaged or partial responses */
    uint16_t attempts;      /* engine: attempts of the last request */
    int32_t length;         /* host: request bytes (address, function, data; no CRC) */
    int32_t responseLength; /* engine: response bytes (address, function, data; no CRC) */
    unsigned char request[MB_PORT_BUFFER];
    unsigned char response[MB_PORT_BUFFER];
} MBRoute;

/** Bytes of a routed request at most (address, function and the largest
 *  PDU data, without the CRC). */
#define MB_ROUTE_MAX_REQUEST 254

/** Pass-through command block exchanged with SchedulePT (32 bytes). */
typedef struct MBTcpCmd {
    unsigned char unused0[2];
    uint16_t value; /* offset 2: first data register of the write */
    unsigned char unused4[4];
    union { /* offset 8: request frame, only during SchedulePT */
        unsigned char *frame;
        unsigned char frameSlot[8];
    } u;
    unsigned char unused16[12];
    unsigned char extendedRange; /* offset 28: nonzero lets 3/99 read up to 11999 */
    unsigned char unused29[3];
} MBTcpCmd;

/** A source region of the data map; region 0 is the register database. */
typedef struct MapRegion {
    uint16_t firstReg;
    uint16_t numRegs;
    uint16_t *base;
} MapRegion;

/** One data map copy rule. */
typedef struct MapDataEntry {
    uint16_t fromAddr;
    uint16_t toAddr;
    uint16_t regCount;
    uint16_t swapCode;
    uint16_t delayPreset;
    uint16_t *toPtr;
    uint16_t *fromPtr;
    uint16_t delayCount;
} MapDataEntry;

/* ======================================================================== */
/* Register database: store and locking                         [mbdata]    */
/* ======================================================================== */

/** The database lock (the named semaphore, or a host's own: MB_UsePrivateLock);
 *  NULL when none is open. */
MBS_API extern sem_t *sem_shmsegment;
/** 1: MB_Open places the table in System V shared memory. */
MBS_API extern int useSharedMemory;
/** Byte size of the table computed by the last MB_Open: (n + 8) * 2. */
MBS_API extern int shared_seg_size;
/** Key of the shared segment (default 48404840). Set before MB_Open. */
MBS_API extern int shared_seg_key;
/** Permission bits of the shared segment and the semaphore (default 0660),
 *  applied whatever the process umask. Set before initializeSemaphore/MB_Open. */
MBS_API extern int shared_seg_mode;
/** Name of the database semaphore (default "/mb_semaphore"). Set before
 *  initializeSemaphore; the text must stay valid while the lock is open. */
MBS_API extern const char *sem_name;

/** Unused by the library; exist zero-filled for the pass-through service. */
MBS_API extern unsigned char PTQueue[12];
MBS_API extern pthread_mutex_t ptMutex;
MBS_API extern pthread_mutexattr_t ptMutexAttr;

/** Create or attach the table of n registers and the shadow copy.
 *  0 ok; 1 n > 32000; 3 n == 0; 4 already open or shared segment failed;
 *  2 out of memory. */
MBS_API int MB_Open(unsigned int n);
/** Detach or free the table and the shadow copy. Always 0. */
MBS_API int MB_Close(void);
/** Open the named lock and select shared memory. 0 ok (or already open);
 *  -1 open failed; -2 opened but its value could not be read. */
MBS_API int initializeSemaphore(void);
/** Unlink and close the named lock. 0 ok or none; -1 unlink failed;
 *  -2 close failed. */
MBS_API int freeSemaphore(void);
/** Take the database lock (if one is open), retrying on EINTR. A wait past
 *  5 s is reported once on stderr (a process may have died holding it) and
 *  goes on. */
MBS_API void lockSemaphore(void);
/** Take the database lock like lockSemaphore, but give up after ms
 *  milliseconds (0: one attempt). 0 when it is held (or no lock is open);
 *  -1 when it was not obtained, and then it is not to be released. */
MBS_API int lockSemaphoreWithin(int ms);
/** Release the database lock that lockSemaphore or lockSemaphoreWithin took;
 *  nothing when that lock was not obtained. */
MBS_API void unlockSemaphore(void);
/** Guard a table in process memory with the caller's own lock instead of a
 *  named one, for a host whose threads share the table: lock is a semaphore
 *  the caller made with sem_init(lock, 0, 1) and keeps alive while it is in
 *  use. Set before MB_Open; NULL removes it again (after MB_Close), and the
 *  caller then destroys it. freeSemaphore leaves it alone. 0 done; -1 while
 *  the named lock of initializeSemaphore is open (it is never replaced). */
MBS_API int MB_UsePrivateLock(sem_t *lock);
/** Number of processes attached to the shared segment of key shared_seg_key,
 *  this one included while its table is open there; 0 when there is no such
 *  segment or its state cannot be read. A host that has closed its table
 *  learns whether others still use the database. */
MBS_API int MB_SharedUsers(void);
/** Create (or reuse) and attach a System V segment of size bytes.
 *  Returns the segment id (>= 0) and the address in *out, or a negative
 *  value with *out NULL. name is for messages and may be NULL. */
MBS_API int openSharedMemory(int key, const char *name, int size, void **out);
/** Detach a segment. 0 ok; -1 detach failed or address NULL. */
MBS_API int closeSharedMemory(void *address);
/** Number of registers (0 while closed). */
MBS_API uint16_t MB_GetMax(void);
/** Number of bytes of the table, 2 * MB_GetMax(). */
MBS_API uint16_t MB_GetByteMax(void);
/** Address of byte k of the table, or NULL. Takes no lock. */
MBS_API unsigned char *getMBcptr(int k);
/** Address of register k of the table, or NULL. Takes no lock. */
MBS_API uint16_t *getMBiptr(int k);
/** Address of long element k (registers 2k, 2k+1), or NULL. No lock. */
MBS_API int32_t *getMBlptr(int k);
/** Address of float element k of the SHADOW copy, or NULL. No lock. */
MBS_API float *getMBfptr(int k);
/** Address of double element k (registers 4k..4k+3), or NULL. No lock. */
MBS_API double *getMBdptr(int k);
/** Microseconds since the Unix epoch. */
MBS_API int64_t current_timestamp(void);

/* ======================================================================== */
/* Register database: scalar access                             [mbdata]    */
/* Writers return 0 done, 2 no database open, 3 index out of range.         */
/* Readers return 0 when closed or out of range.                            */
/* ======================================================================== */

/** Register k. */
MBS_API uint16_t MB_GetWord(int k);
/** Register k (same as MB_GetWord). */
MBS_API uint16_t getMBint(int k);
/** Byte k (byte 2r is the low-order byte of register r). */
MBS_API unsigned char MB_GetByte(int k);
/** Bit k: bit k%16 of register k/16. 0 or 1. */
MBS_API int MB_GetBit(int k);
/** Long element k (registers 2k low, 2k+1 high). */
MBS_API int32_t MB_GetLong(int k);
/** Float element k of the live table. */
MBS_API float MB_GetFloat(int k);
/** Double element k (registers 4k..4k+3). */
MBS_API double MB_GetDFloat(int k);
/** Register k := low 16 bits of value. */
MBS_API int MB_SetWord(int k, int value);
/** Byte k := low 8 bits of value. */
MBS_API int MB_SetByte(int k, int value);
/** Set bit k (atomic read-modify-write under the lock). */
MBS_API int MB_SetBit(int k);
/** Clear bit k (atomic read-modify-write under the lock). */
MBS_API int MB_ClearBit(int k);
/** Long element k := value. */
MBS_API int MB_SetLong(int k, int32_t value);
/** Float element k := value. */
MBS_API int MB_SetFloat(int k, float value);
/** Double element k := value. */
MBS_API int MB_SetDFloat(int k, double value);
/** Byte k := byte AND mask. */
MBS_API int MB_AND_Byte(int k, int mask);
/** Byte k := byte OR mask. */
MBS_API int MB_OR_Byte(int k, int mask);
/** Byte k := byte XOR mask. */
MBS_API int MB_XOR_Byte(int k, int mask);
/** Byte k := byte AND NOT mask. */
MBS_API int MB_NAND_Byte(int k, int mask);
/** Byte k := byte OR NOT mask. */
MBS_API int MB_NOR_Byte(int k, int mask);
/** Byte k := byte XOR NOT mask. */
MBS_API int MB_NXOR_Byte(int k, int mask);
/** Bytes k..k+count-1 := fill, in the table and the shadow copy. */
MBS_API int MB_Set(int k, int fill, int count);
/** Clear all 2n bytes of the table and the shadow copy. */
MBS_API int MB_Zero(void);

/* ======================================================================== */
/* Register database: block, string and swap access             [mbdata]    */
/* ======================================================================== */

/** Copy bytes k..k+count-1 into dst. Returns dst or NULL (closed, out of
 *  range, or dst NULL with count > 0; NULL src of the writers gives 3). */
MBS_API unsigned char *MB_GetBuff(int k, int count, unsigned char *dst);
/** Copy count bytes from src to bytes k on. 0, 2 or 3. */
MBS_API int MB_SetBuff(int k, int count, const unsigned char *src);
/** As MB_GetBuff; swap == 1 exchanges the bytes of each pair. */
MBS_API unsigned char *MB_GetBuffEx(int k, int count, unsigned char *dst, int swap);
/** As MB_SetBuff; swap == 1 exchanges the bytes of each pair. */
MBS_API int MB_SetBuffEx(int k, int count, const unsigned char *src, int swap);
/** Copy registers r..r+count-1 (2*count bytes, native order) into dst. */
MBS_API unsigned char *MB_GetRegs(int r, int count, unsigned char *dst);
/** Copy 2*count bytes from src to registers r on. 0, 2 or 3. */
MBS_API int MB_SetRegs(int r, int count, const unsigned char *src);
/** NUL-terminated text from byte k, at most size bytes written to dst. */
MBS_API char *MB_GetString(int k, int size, char *dst);
/** Store text (cut in place to maxLen) and its NUL from byte k on.
 *  0, 1 (maxLen <= 0), 2 or 3 (out of range or text NULL). */
MBS_API int MB_SetString(int k, int maxLen, char *text);
/** Exchange the two bytes of register r. */
MBS_API int MB_SwapWord(int r);
/** Reorder registers r, r+1 by swap code 1, 2 or 3 (others: nothing). */
MBS_API int MB_SwapDWord(int r, int code);
/** Reorder count registers of a caller's buffer by swap code 0..3 as the
 *  database's swaps do: pairs in turn, a lone last register only by its byte
 *  order. Every code undoes itself. Takes no lock; other codes: nothing. */
MBS_API void MB_ReorderRegs(uint16_t *regs, int count, int code);

/* ======================================================================== */
/* Register database: change detection                          [mbdata]    */
/* *Changed: 1 when the live element differs from the shadow (and records   */
/* it). *ChangeLast: make the shadow differ; 1 when it did.                 */
/* ======================================================================== */

/* Closed database or index outside the view: 0, nothing written.          */
/* Floats compare by value: +0.0 == -0.0, a NaN is changed at every call.   */

/** Bit k changed? Records only that bit in the shadow register. */
MBS_API int MBBitChanged(int k);
/** Register k changed? */
MBS_API int MBChanged(int k);
/** Byte k changed? */
MBS_API int MBByteChanged(int k);
/** Long element k changed? Records both registers. */
MBS_API int MBLongChanged(int k);
/** Float element k changed (by value)? */
MBS_API int MBFloatChanged(int k);
/** Double element k changed (by value)? Records all four registers. */
MBS_API int MBDoubleChanged(int k);
/** Mark register k changed: shadow + 1. */
MBS_API int MBChangeLast(int k);
/** Mark byte k changed: shadow + 1. */
MBS_API int MBByteChangeLast(int k);
/** Mark long element k changed: shadow = live + 1. */
MBS_API int MBLongChangeLast(int k);
/** Mark float element k changed: shadow = live + 1.0 (where that equals the
 *  live value, as for infinities, its neighbour towards 0). A NaN: 0. */
MBS_API int MBFloatChangeLast(int k);
/** Mark double element k changed, as MBFloatChangeLast. */
MBS_API int MBDoubleChangeLast(int k);
/** Mark bit k changed: the shadow bit is inverted if it equals the live one. */
MBS_API void MBBitChangeLast(int k);

/* ======================================================================== */
/* Frame codecs                                                 [mbcomm]    */
/* Inside the library every frame is RTU: address, function, big-endian     */
/* data, CRC-16 low byte first. ASCII exists only at the line.              */
/* ======================================================================== */

/** Append the CRC-16 of frame[0..length-1] at frame[length] (low byte) and
 *  frame[length+1] (high byte). frame must have room for length + 2 bytes;
 *  a negative length does nothing. */
MBS_API void MB_AddMBCRC(unsigned char *frame, int32_t length);
/** Check a whole RTU frame of length bytes (CRC included). Returns 1 when
 *  its last two bytes are the CRC of the rest, 0 otherwise or when length
 *  is below 2. */
MBS_API int MB_Check_CRC(const unsigned char *frame, int32_t length);
/** Return the LRC (two's complement of the 8-bit sum) of the first length
 *  bytes; 0 when length is below 1. */
MBS_API unsigned char MB_ComputeLRC(const unsigned char *buffer, int32_t length);
/** Replace the RTU frame of *length bytes in place by its ASCII text
 *  (':', uppercase hex digits without the CRC, LRC, CR LF) and set *length
 *  to the number of characters, 2 * (*length - 2) + 5. The frame's own CRC
 *  is not checked. A frame of 2 bytes or less becomes ":00\r\n"; one of
 *  more than 499 bytes is not converted and *length becomes 0. frame must
 *  hold the text. Always returns 0. */
MBS_API int MB_RTU2ASCII(unsigned char *frame, int32_t *length);
/** Convert the complete ASCII request of *length characters in place into
 *  its RTU frame with a fresh CRC. Digits of either case are accepted. When
 *  floatFlag is 'Y', a function 6 request for a register at or above
 *  floatStart carries a 32-bit value. Returns the RTU length (also left in
 *  *length), or with *length set to 0: -1 function not served, -4 fewer
 *  characters than the request needs (at least 8), -254 LRC mismatch. */
MBS_API int MB_ASCII2RTU(unsigned char *frame, int32_t *length, char floatFlag, int16_t floatStart);

/* ======================================================================== */
/* Receivers                                                    [mbcomm]    */
/* Called once per run of a port; each call appends what the serial port   */
/* holds (at most 262 bytes) and never waits. Before a new frame the caller */
/* sets *count 0, *stage 0, *expected 1000.                                 */
/* Result 0 incomplete, >0 frame length, <0 error (-1 function rejected,    */
/* -10 overflow, -254 bad LRC); after an error *count is 0 and the port's   */
/* waiting input is discarded.                                              */
/* ======================================================================== */

/** Return the number of bytes waiting on serial port `port` (<= 0: none). */
MBS_API int MB_DataReady(int port);
/** Read the waiting bytes, at most 262, into buffer without framing them.
 *  Returns how many were read, 0 when none were waiting. */
MBS_API uint16_t MB_Comm_Receive(int port, unsigned char *buffer);
/** Request receiver of an RTU slave port. buffer holds at least 264 bytes;
 *  the length follows from the function code (-1 for a code not served).
 *  A function 6 request for a register at or above floatStart (compared as
 *  signed 16-bit numbers, as the server does) is 10 bytes unless floatFlag
 *  is 'N'. Returns the frame length once *count reaches
 *  it (extra bytes dropped); -10 when the frame would pass 264 bytes. The
 *  CRC is left for the caller to check. */
MBS_API int MB_ReceiveMBRequest(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                                char floatFlag, int16_t floatStart);
/** Response receiver of an RTU master port. Any function code is accepted
 *  (exceptions are 5 bytes); read answers by their byte count, user
 *  functions 40 and 126 by their own rules, and a function 6 answer for a
 *  register at or above floatStart (unsigned, as the request builder reads
 *  it) is 10 bytes when floatFlag is 'Y'.
 *  Returns the frame length when complete; -10 past 264 bytes. */
MBS_API int new_MB_ReceiveMB(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                             char floatFlag, int16_t floatStart);
/** Older RTU response receiver: as new_MB_ReceiveMB, but functions 40 and
 *  126 are taken as 5-byte frames. */
MBS_API int MB_ReceiveMB(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                         char floatFlag, int16_t floatStart);
/** Request receiver of an ASCII slave port. buffer holds at least 580
 *  bytes; characters before the first ':' are dropped. Once the frame is
 *  complete and its LRC right, buffer holds the RTU frame with a fresh CRC,
 *  *count = *frameLength = the result, and the port's waiting input is
 *  discarded. -1 function not served, -10 past 580 characters, -254 LRC. */
MBS_API int MB_ReceiveMBASCIIRequest(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                                     int32_t *frameLength, char floatFlag, int16_t floatStart);
/** Response receiver of an ASCII master port: as MB_ReceiveMBASCIIRequest
 *  for answers (any function code; no rules for 40 and 126), leaving the
 *  RTU frame in buffer. The port's input is not discarded afterwards. */
MBS_API int new_MB_ReceiveMBASCII(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                                  int32_t *frameLength, char floatFlag, int16_t floatStart);
/** ASCII response receiver; behaves exactly as new_MB_ReceiveMBASCII. */
MBS_API int MB_ReceiveMBASCII(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                              int32_t *frameLength, char floatFlag, int16_t floatStart);

/* ======================================================================== */
/* Slave server and front-ends                                  [mbcomm]    */
/* Result 1: responseLength bytes of response to send; 0: nothing.          */
/* ======================================================================== */

/** The pass-through command block (one for all ports), zero at load. During
 *  a pass-through write it holds the first register value and the frame;
 *  a nonzero extendedRange lets functions 3 and 99 read up to 11999. The
 *  server fills it and calls SchedulePT for one request at a time, whatever
 *  the thread or port the requests come from. */
MBS_API extern MBTcpCmd mbtcpCmd;

/** Execute one RTU request of length bytes, CRC included (the caller has
 *  checked it and the slave address), against the database and compose the
 *  answer in response (at least 562 bytes), CRC included. Serves functions
 *  1-6, 8 (the request echoed), 15, 16, 22, 23 and 99 (as 3) with the port's
 *  address offsets and float range; a write of function 16 to register
 *  11000 goes to SchedulePT instead. Exceptions: 1 function not served,
 *  2 address or quantity out of range, 3 bad coil value or data missing
 *  from the frame (nothing is written then), 7 pass-through refused. A
 *  frame under 6 or over 560 bytes is answered only for function 7. The
 *  request buffer is left unchanged. Counts requests, responses, errorsSent
 *  and errorsReceived (exception 1) in *counters. */
MBS_API int MBInternalServer(unsigned char *request, int32_t length, unsigned char *response, int32_t *responseLength,
                             MBCounters *counters, char floatFlag, int16_t floatStart, int16_t floatOffset,
                             int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset, int16_t holdingOffset);
/** Write the exception response address, function | 0x80, code, CRC into
 *  response[0..4] and set *responseLength to 5. Always returns 0. */
MBS_API int MB_BuildErrorResponse(unsigned int address, unsigned int function, unsigned int code,
                                  unsigned char *response, int32_t *responseLength);
/** As MBInternalServer; a served function 99 request also adds 1 (wrapping)
 *  to database register func99Offset when that is above 0. */
MBS_API int MBInternalServer99(unsigned char *request, int32_t length, unsigned char *response, int32_t *responseLength,
                               MBCounters *counters, char floatFlag, int16_t floatStart, int16_t floatOffset,
                               int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset, int16_t holdingOffset,
                               int16_t func99Offset);
/** Serve a request in Modbus TCP framing (transaction, protocol, length,
 *  unit id, PDU; no CRC) of length bytes, at least 8. The response (at
 *  least 566 bytes) carries the request's transaction and protocol ids and
 *  its own length field; function 8 is echoed exactly. The frame buffer is
 *  left unchanged. */
MBS_API int QMBInternalServer(unsigned char *frame, int32_t length, unsigned char *response, int32_t *responseLength,
                              MBCounters *counters, char floatFlag, int16_t floatStart, int16_t floatOffset,
                              int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset, int16_t holdingOffset);
/** Serve a complete Modbus ASCII request of length characters; the frame is
 *  converted to RTU in place and the response is ASCII text. A frame that
 *  does not convert (too short, function not served, LRC wrong) gets no
 *  answer and is not counted. */
MBS_API int MBInternalServerASCII(unsigned char *frame, int32_t length, unsigned char *response,
                                  int32_t *responseLength, MBCounters *counters, char floatFlag, int16_t floatStart,
                                  int16_t floatOffset, int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset,
                                  int16_t holdingOffset);

/* ======================================================================== */
/* Master request builder                                       [mbcomm]    */
/* ======================================================================== */

/** Build the RTU request for function 1-7, 15, 16, 65 ('A') or 66 ('B') to
 *  slave `node` into frame, CRC included, and set *frameLength. data holds
 *  the values to write as the database holds them (registers low byte
 *  first, bits packed from bit 0); unless floatFlag is 'N', functions 6 and
 *  16 for an address at or above floatStart (the address read as the
 *  unsigned number on the wire, as the command table reads it) send 32-bit
 *  values of two registers each. frame holds up to 264 bytes. Returns 0 when built; 1 for
 *  an unsupported function, a count the frame cannot carry (function 15:
 *  0..2040, 16: 0..125, or 0..62 values) or missing data, leaving frame and
 *  *frameLength untouched. */
MBS_API int MB_BuildModbusFunction(const unsigned char *data, unsigned int node, unsigned int function,
                                   unsigned int address, int32_t count, unsigned char *frame, int32_t *frameLength,
                                   char floatFlag, int16_t floatStart);

/* ======================================================================== */
/* Port configuration                                           [mcmset]    */
/* ======================================================================== */

/** Line rates by baudIndex: 110, 150, 300, 600, 1200, 2400, 4800, 9600,
 *  19200, 28800, 38400, 57600, 115200. */
MBS_API extern const uint32_t baud[13];
/** RTS-on/RTS-off delays (ms) by baudIndex, used when the configuration
 *  gives 0. Only the first 13 entries are reachable. */
MBS_API extern const uint16_t RTS_MinDelay[17];

/**
 * MBP_InitConfig - store the configuration defaults in a port record.
 * @port: the record, zero-filled by the host before its first use.
 *
 * Leaves a disabled RTU slave port on RS-232 at 19200 8N1, slave address 1,
 * state -1 and an inter-message timeout of 1000 us. Counters, error codes,
 * the error lists, cfgErr and func99Offset are left as they are.
 */
MBS_API void MBP_InitConfig(MBPort *port);
/**
 * MBP_ReadConfig - fill a port record from its section of a configuration file.
 * @port: the record, set up by MBP_InitConfig.
 * @section: the section name as written between the brackets.
 * @file: the host's open configuration file.
 *
 * Reads every port key; a missing key keeps its default, a value outside the
 * accepted set takes the default and ORs the key's bit into cfgErr (which is
 * never cleared here). Slave ports read the slave address and offsets, master
 * ports the command delay, error delay and command control register. Derives
 * interMsgTimeout (3.5 characters at the line settings plus the End of Message
 * Delay, at least 1000 us). "RTS Control" N sets MB_LINE_NO_RTS in lineFlags,
 * Y or absent clears it (another value: cleared, MB_CFGERR_RTS_CONTROL). Open the database first: register numbers are
 * checked against MB_GetMax().
 *
 * Returns: 0 when the section is absent (record unchanged), 1 once read.
 */
MBS_API int MBP_ReadConfig(MBPort *port, const char *section, FILE *file);

/* ======================================================================== */
/* Port control                                                 [mbport]    */
/* ======================================================================== */

/** Bind the record to serial port portNumber (stored in comPort, also for a
 *  disabled port) and, when enabled is 'Y', (re)open it with the record's
 *  line codes, physical layer and handshaking; RTS low (left alone with
 *  MB_LINE_NO_RTS), DTR high, pending input dropped, engine reset (state -1, comState 0, curCmd 0). Counters,
 *  error lists and cfgErr are kept. Returns 0 when opened or disabled; -1
 *  when the port cannot be opened, after printing
 *  "ERROR: (code) Cannot open COMn port for MODBUS protocol!" on stdout. */
MBS_API int MBP_OpenPort(MBPort *port, int portNumber);
/** Close the record's serial port (comPort), enabled or not; returns
 *  spClose's result. No field changes. */
MBS_API int MBP_ClosePort(MBPort *port);

/* ======================================================================== */
/* Engines, response handling, run dispatch                     [mbdrvsn]   */
/* ======================================================================== */

/** One step of a slave port: wait for a request, gather and check it, have
 *  the internal server execute it and send the response with minRespDelay,
 *  rtsOn, the optional CTS check and rtsOff (no RTS and no waits with
 *  MB_LINE_NO_RTS). elapsed is the microseconds
 *  since the previous step. Never blocks; errors land in curErr (12 no
 *  response, -1 CTS low, -2 not sent within 5 s). Always 0. */
MBS_API int mbscheck(MBPort *port, int32_t elapsed);
/** One step of a master port: build the current command's request, send it
 *  after minCmdDelay, await the response within respTimeout, retry up to
 *  retryCount times, store the data and move to the next command. Results
 *  per command in cmdErrList, per slave in slaveStatus and slaveErrDelay.
 *  Never blocks. Always 0. */
MBS_API int mbmcheck(MBPort *port, int32_t elapsed);
/** Gather the master's response with the RTU or ASCII receiver (by
 *  protocol) into buffer; count and stage are the receive variables, the
 *  expected lengths are taken from the record. 0 incomplete, the RTU length
 *  of a complete frame, -10 overflow, -254 bad LRC. */
MBS_API int new_MB_Get_Response(MBPort *port, unsigned char *buffer, int32_t *count, int32_t *stage);
/** Same as new_MB_Get_Response. */
MBS_API int MBP_GetResponse(MBPort *port, unsigned char *buffer, int32_t *count, int32_t *stage);
/** Store the checked response in cmdRxBuffer (cmdRxCount bytes) for command
 *  curCmd at its dbAddr, by function and swap code. Stores no more than the
 *  frame carries and the command asked for (count bits or registers; two
 *  registers an item under the float rule). Always 0. */
MBS_API int MB_parse_response(MBPort *port);
/** One step of an enabled port: mbscheck for a slave, mbmcheck for a master
 *  with commands. A disabled port, or a master with cmdCount 0, is not
 *  touched at all. */
MBS_API void ModbusRun(MBPort *port, int32_t elapsed);

/** One step of a port as ModbusRun, with a routed-request slot for a
 *  master port (route may be NULL): a waiting request is sent at the next
 *  command boundary, at most route->burst of them in a row while the
 *  command table has a command due; a master without commands is stepped
 *  too. Nothing is allocated. */
MBS_API void ModbusRunRouted(MBPort *port, MBRoute *route, int32_t elapsed);

/* ======================================================================== */
/* Master command table                                         [mbcmds]    */
/* ======================================================================== */

/**
 * MBP_AddCommand - parse one command line into a slot of the command table.
 * @port: a master port record (read its configuration first).
 * @slot: the slot, 0..99; outside that range nothing is written.
 * @line: "enable dbAddr pollInterval count swapCode node func slaveAddr",
 *        fields separated by blanks, tabs or commas.
 *
 * On success, and when the port has a command control block, the enable code
 * is written into database register cmdControlReg + slot. On failure the slot
 * keeps the fields read so far with enable 0, and cmdErrList[slot] holds the
 * code: -40 fewer than eight fields, -41 enable above 3, -42 database address
 * outside the database for the function, -43 node above 255 or broadcast read,
 * -44 count 0, -45 unsupported function (or enable 3 with other than 5 and 15),
 * -46 swap code above 3. Function 7 is stored with count 1, swap 0, address 0.
 * The host sets cmdCount itself.
 *
 * Returns: 0 when stored and valid, -1 when rejected or slot is out of range.
 */
MBS_API int MBP_AddCommand(MBPort *port, int slot, const char *line);
/**
 * MBP_EmptyCommands - clear all 100 slots and set cmdCount to 0.
 * @port: the port record. cmdErrList keeps its contents.
 */
MBS_API void MBP_EmptyCommands(MBPort *port);
/**
 * MBP_NextCommand - the slot to visit after cur.
 * @port: a master port record.
 * @cur: the current slot.
 *
 * Returns: the first slot after cur below cmdCount whose enable is not 0,
 * else 0 (slot 0 is returned whether or not it is enabled).
 */
MBS_API int MBP_NextCommand(MBPort *port, int cur);
/**
 * MBP_BumpCmdTimers - one timer tick for the commands of all ports.
 * @ports: the host's array of port records, one after another in memory.
 * @number: number of records; nothing is done when below 1.
 *
 * Advances the pollTimer of slots 0..cmdCount-1 (modulo 65536) and, on a port
 * with a command control block, copies register cmdControlReg + slot into the
 * slot's enable code unchecked (registers past the database give 0).
 */
MBS_API void MBP_BumpCmdTimers(MBPort *ports, int number);
/**
 * MBP_BuildCommand - build the request of a slot when it is due.
 * @port: a master port record.
 * @out: receives the RTU request (use cmdTxBuffer); cmdTxLength is set.
 * @slot: the slot, 0..99.
 *
 * Enable 1 is due when pollTimer reaches pollInterval, 2 and 3 when the
 * command's database block changed (each change is reported once). A due
 * command has its pollTimer reset. Write data are taken from the database
 * with the command's swap code; enable 3 clears the source bits of 5 and 15.
 * No request is built for a block that does not lie wholly inside the
 * database or does not fit the 300-byte data block, for a swap code 1 or 2 or
 * float function 6 whose second register is past the database, or for an
 * unsupported function.
 *
 * Returns: the length of the request, or 0 when none was built.
 */
MBS_API int MBP_BuildCommand(MBPort *port, unsigned char *out, int slot);

/* ======================================================================== */
/* Data map                                                     [mapdata]   */
/* ======================================================================== */

#define MAPDATA_MAX 200
/** The copy rules; the first mapdata_count entries are valid. */
MBS_API extern MapDataEntry mapdata[MAPDATA_MAX];
MBS_API extern uint16_t mapdata_count;

/** Replace the table with the rules of the "[DATA MAP]" section of fileName,
 *  read from its "START" line to an "END" line, a line starting with "[" or
 *  the end of the file (markers in any letter case, "#" in column 1 a
 *  comment, lines read 199 characters at a time). A rule is FROM TO COUNT
 *  SWAP DELAY; it is kept when 1 <= COUNT <= 500, SWAP <= 3, the destination
 *  block lies in the open database and the source block inside the first of
 *  the regions (region 0 is the database) that holds FROM; others are dropped
 *  silently (so is any rule when region 0 or the source region has no base). At most 200 rules. Always 0; the outcome
 * is mapdata_count. The table is cleared first, also when the file cannot be read. */
MBS_API int read_mapdata(const char *fileName, int regionCount, MapRegion *regions);
/** One run of every rule: a rule whose delayCount is not 0 counts it down;
 *  otherwise it reloads delayCount from delayPreset and copies regCount
 *  registers by its swap code (an overlapping source is copied as it was).
 *  Under codes 1 and 2 the unpaired last register of an odd count is copied
 *  unchanged (1) or with its bytes exchanged (2). Takes no lock: a host that
 *  shares the database holds lockSemaphore() around the call. */
MBS_API void mapdata_run(void);

/* ======================================================================== */
/* Data map diagnostics                                         [mapdatad]  */
/* ======================================================================== */

/** Templates used as formats; a host may replace their text. The header
 *  takes three int conversions (first entry, first + 9, mapdata_count), the
 *  blank page and the menu none ("%%" allowed). A replacement with other
 *  conversions, or one not NUL-terminated within its array, is not used:
 *  the built-in text is shown instead. */
#define MAPDATA_TEXT_SIZE 256
MBS_API extern char mapdataheader[MAPDATA_TEXT_SIZE];
MBS_API extern char mapdatablank[MAPDATA_TEXT_SIZE];
MBS_API extern char mapdatamenu[MAPDATA_TEXT_SIZE];

/** One-line report of entries 10*page..10*page+9 (up to mapdata_count - 1)
 *  after its heading; an empty page gives the heading only. Text rules as
 *  for the port diagnostics below. */
MBS_API int diagDataMap(int page, char *buffer, int size);
/** Page screen: mapdataheader, the page's rows or mapdatablank, "\n". */
MBS_API int ediag_mapdata(char *buffer, int size, int page);
/** Data map menu over pages 0..19: S shows the page, N/P one page on/back,
 *  +/- five, a step past either end landing on the opposite end; M gives -1
 *  and 0 gives 0, both writing nothing; any other key writes mapdatamenu.
 *  Letters act alike in either case. The page is kept by the library. */
MBS_API int ediag_mapdata_menu(int key, char *buffer, int size);

/* ======================================================================== */
/* Port diagnostics and database view                           [mbdiag]    */
/* Every renderer writes NUL-terminated text into buffer and never more     */
/* than size bytes. It returns the number of characters written; a text     */
/* that does not fit is cut at the buffer's end and the result is then      */
/* size - 1. A NULL buffer or a size below 1 writes nothing and gives 0.    */
/* ======================================================================== */

/** Names of rsInterface, baudIndex and parityIndex; a code outside a table
 *  is shown as "?". BAUD and PARITY entries are six characters wide. */
MBS_API extern const char *const rs[4];
MBS_API extern const char *const BAUD[13];
MBS_API extern const char *const PARITY[5];

/** One-line status report: enabled flag, retries, current command, states,
 *  error codes, cfgErr, the inter-message timeout in ms and the counters. */
MBS_API int diagMPortStatus(const MBPort *port, int portNumber, char *buffer, int size);
/** One-line configuration report, then the slave or master settings. */
MBS_API int diagMPortConfig(const MBPort *port, int portNumber, char *buffer, int size);
/** One-line report of command slots 10*page..10*page+9 (all ten, whatever
 *  cmdCount is). 0 and nothing written for a page outside 0..9. */
MBS_API int diagMPortCmds(const MBPort *port, int page, int portNumber, char *buffer, int size);
/** One-line report of cmdErrList slots 20*page..20*page+19, mode 0 signed
 *  decimal, 1 hexadecimal. 0 and nothing written for a page outside 0..4 or
 *  another mode. */
MBS_API int diagMPortCmdErrors(const MBPort *port, int page, int portNumber, int mode, char *buffer, int size);
/** One-line report of slaveStatus for addresses 100*page..(100*page+99, at
 *  most 255). 0 and nothing written for a page outside 0..2. */
MBS_API int diagMPortSlaveStatus(const MBPort *port, int page, int portNumber, char *buffer, int size);

/** Status screen of the port (the values of diagMPortStatus). */
MBS_API int ediag_mport_stat(const MBPort *port, int portNumber, char *buffer, int size);
/** Configuration screen of the port (the values of diagMPortConfig). */
MBS_API int ediag_mport_cfg(const MBPort *port, int portNumber, char *buffer, int size);
/** Screen of all 256 slaveStatus entries. */
MBS_API int ediag_mport_slaves(const MBPort *port, int portNumber, char *buffer, int size);
/** Command list screen of slots 10*page..10*page+9. A page outside 0..9
 *  shows its heading and no rows. */
MBS_API int ediag_mport_cmd_list(const MBPort *port, int portNumber, int page, char *buffer, int size);
/** Error list screen of slots 20*page..20*page+19, mode 0 decimal, 1
 *  hexadecimal; another mode shows no entries, a page outside 0..4 its
 *  heading and row breaks only. */
MBS_API int ediag_mport_err_list(const MBPort *port, int portNumber, int page, int mode, char *buffer, int size);
/** Command list menu. key S shows the page, N/P one page on/back, +/- five,
 *  a step past either end landing on the opposite end (pages 0..9); M gives
 *  -1 and 0 gives 0, both writing nothing; any other key writes the menu
 *  text. Letters act alike in either case. The page is kept by the library
 *  and shared by all ports. */
MBS_API int ediag_mport_cmd_list_menu(const MBPort *port, int portNumber, int key, char *buffer, int size);
/** Error list menu: as the command list menu over pages 0..4 with +/-
 *  stepping two pages, and D/H switching to decimal/hexadecimal display.
 *  Page and mode are kept by the library and shared by all ports. */
MBS_API int ediag_mport_err_list_menu(const MBPort *port, int portNumber, int key, char *buffer, int size);

/** One-line report of database page (registers 100*page..100*page+99) in
 *  mode 1 decimal, 2 hexadecimal, 3 float, 4 ASCII. 0 and nothing written
 *  for an incomplete or absent page or another mode. */
MBS_API int diagMDBView(int page, int mode, char *buffer, int size);
/** Database screen of a page in a mode (1..4; another mode shows no items).
 *  Registers outside the database read as 0. */
MBS_API int ediag_mdb_display(int page, int mode, char *buffer, int size);
/** Database view menu: S, N/P, +/- (five pages), 0..3 (page 0, 10, 20, 30),
 *  D/H/F/A (mode), M gives -1, 0 gives 0; any other key writes the menu
 *  text. Page and mode are kept by the library. */
MBS_API int ediag_mdb_view_menu(int key, char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif /* MBSERIAL_H */
