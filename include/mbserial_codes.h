/*
 * mbserial: the codes the library leaves in a port record and returns.
 *
 * Included by mbserial.h. Every value here is part of the interface: hosts,
 * stored diagnostics and peers read them, so a value never changes. Each
 * family is one list X(name, value, words); the enums below are made from
 * it, and a host that wants the words expands the same list. Nothing here is
 * exported from the library.
 */
#ifndef MBSERIAL_CODES_H
#define MBSERIAL_CODES_H

/* ---- slave engine -------------------------------------------------------- */

/** state of a slave port (type 1). */
#define MB_SLAVE_STATES(X)                                               \
    X(MB_SLAVE_RESET, -1, "reset: RTS released, listening next")         \
    X(MB_SLAVE_IDLE, 0, "idle: waiting for the first byte of a request") \
    X(MB_SLAVE_RECEIVING, 1, "receiving a request")                      \
    X(MB_SLAVE_SERVING, 2, "serving the request")                        \
    X(MB_SLAVE_RESPONDING, 2000, "sending the response (steps in comState)")

/** comState of a slave port while it is responding. */
#define MB_SLAVE_COM_STATES(X)                                       \
    X(MB_SCOM_NONE, 0, "no response under way")                      \
    X(MB_SCOM_READY, 1, "response ready: the response delay starts") \
    X(MB_SCOM_RESP_DELAY, 101, "waiting minRespDelay")               \
    X(MB_SCOM_RTS_UP, 2, "raising RTS")                              \
    X(MB_SCOM_RTS_ON, 3, "waiting rtsOn, then CTS sampled once")     \
    X(MB_SCOM_PUT, 4, "handing the response to the serial port")     \
    X(MB_SCOM_DRAIN, 5, "waiting for the last byte to leave")        \
    X(MB_SCOM_RTS_OFF, 6, "waiting rtsOff, then RTS released")

/* ---- master engine ------------------------------------------------------- */

/** state of a master port (type 0). */
#define MB_MASTER_STATES(X)                                         \
    X(MB_MASTER_RESET, -1, "reset: RTS released, building next")    \
    X(MB_MASTER_BUILD, 0, "building the current command's request") \
    X(MB_MASTER_SEND, 1, "starting an attempt, or giving up")       \
    X(MB_MASTER_SENT, 2, "request sent")                            \
    X(MB_MASTER_RECEIVE, 3, "gathering the response")               \
    X(MB_MASTER_CHECK, 4, "checking the response")                  \
    X(MB_MASTER_STORE, 5, "storing the response's data")            \
    X(MB_MASTER_NEXT, 7, "moving to the next command")              \
    X(MB_MASTER_CMD_DELAY, 100, "waiting minCmdDelay")              \
    X(MB_MASTER_HOLD, 10000, "held: nothing until someone changes the state")

/** comState of a master port: the transmission that runs ahead of state. */
#define MB_MASTER_COM_STATES(X)                                  \
    X(MB_MCOM_NONE, 0, "no transmission under way")              \
    X(MB_MCOM_RTS_UP, 1, "raising RTS")                          \
    X(MB_MCOM_RTS_ON, 2, "waiting rtsOn, then CTS sampled once") \
    X(MB_MCOM_PUT, 3, "handing the request to the serial port")  \
    X(MB_MCOM_DRAIN, 4, "waiting for the last byte to leave")    \
    X(MB_MCOM_RTS_OFF, 5, "waiting rtsOff, then RTS released")

/** slaveStatus[node] of a master port. */
#define MB_SLAVE_STATUSES(X)                         \
    X(MB_NODE_NEVER_ADDRESSED, 0, "never addressed") \
    X(MB_NODE_ANSWERING, 1, "answering")             \
    X(MB_NODE_FAILING, 2, "failing: skipped for errDelay turns")

/** state of a routed-request slot (MBRoute). */
#define MB_ROUTE_STATES(X)                                      \
    X(MB_ROUTE_EMPTY, 0, "empty: the host may fill it")         \
    X(MB_ROUTE_WAITING, 1, "filled: sent between two commands") \
    X(MB_ROUTE_ACTIVE, 2, "on the line")                        \
    X(MB_ROUTE_DONE, 3, "finished: result (and response) for the host")

/** result of a finished routed request. */
#define MB_ROUTE_RESULTS(X)                                               \
    X(MB_ROUTE_ANSWERED, 0, "answered: response holds the slave's frame") \
    X(MB_ROUTE_BROADCAST, 1, "broadcast sent: no answer awaited")         \
    X(MB_ROUTE_NO_ANSWER, 2, "no valid answer within the attempts")       \
    X(MB_ROUTE_NOT_SENT, 3, "not sent: CTS low, not drained, port held or too long")

/* ---- timing -------------------------------------------------------------- */

/** No 16-bit millisecond setting reaches this many microseconds: a timer at or
 *  above it can only be garbage and runs out on the next step. */
#define MB_TIMER_CEILING 65536000
/** Microseconds a frame may take to leave the port once handed over. */
#define MB_TRANSMIT_LIMIT 5000000
/** Line rates by baudIndex (the baud[] table). */
#define MB_BAUD_RATES \
    { 110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200 }
#define MB_BAUD_COUNT 13

/* ---- errors -------------------------------------------------------------- */

/** curErr and lastErr of a port. */
#define MB_PORT_ERRORS(X)                                                      \
    X(MB_ERR_NONE, 0, "no error")                                              \
    X(MB_ERR_CTS_LOW, -1, "CTS low after rtsOn")                               \
    X(MB_ERR_NOT_SENT, -2, "frame not sent within the transmit limit")         \
    X(MB_ERR_NO_ANSWER, -11, "slave gave no valid answer within the attempts") \
    X(MB_ERR_NO_RESPONSE, 12, "request served with no response to send")

/** Results of the frame receivers and of MB_ASCII2RTU (0 incomplete, above 0
 *  the frame length). */
#define MB_RX_RESULTS(X)                                          \
    X(MB_RX_REJECTED, -1, "function not served")                  \
    X(MB_RX_SHORT, -4, "fewer characters than the request needs") \
    X(MB_RX_OVERFLOW, -10, "frame longer than the buffer")        \
    X(MB_RX_BAD_LRC, -254, "LRC mismatch")

/** cmdErrList[slot] of a master port once a command ran (stored as uint16_t;
 *  1..252 are the slave's exception codes; -40..-46 are MB_CMD_* codes). */
#define MB_COMMAND_ERRORS(X)                                                \
    X(MB_CMDERR_OK, 0, "answered")                                          \
    X(MB_CMDERR_CTS_LOW, -1, "CTS low after rtsOn")                         \
    X(MB_CMDERR_NOT_SENT, -2, "request not sent within the transmit limit") \
    X(MB_CMDERR_OVERFLOW, -10, "response longer than the buffer")           \
    X(MB_CMDERR_NO_ANSWER, -11, "no response within respTimeout")           \
    X(MB_CMDERR_BAD_LRC, -254, "response LRC mismatch")                     \
    X(MB_CMDERR_OTHER_SLAVE, 253, "response from another slave")            \
    X(MB_CMDERR_OTHER_FUNCTION, 254, "response to another function")        \
    X(MB_CMDERR_BAD_CRC, 255, "response CRC mismatch")

/** Exception codes a slave answers with (function | 0x80), as they land in
 *  cmdErrList; a code not listed here is still the slave's own. */
#define MB_EXCEPTION_CODES(X)                                 \
    X(MB_EX_ILLEGAL_FUNCTION, 1, "illegal function")          \
    X(MB_EX_ILLEGAL_ADDRESS, 2, "illegal data address")       \
    X(MB_EX_ILLEGAL_VALUE, 3, "illegal data value")           \
    X(MB_EX_DEVICE_FAILURE, 4, "slave device failure")        \
    X(MB_EX_ACKNOWLEDGE, 5, "acknowledge")                    \
    X(MB_EX_DEVICE_BUSY, 6, "slave device busy")              \
    X(MB_EX_NEGATIVE_ACK, 7, "negative acknowledge")          \
    X(MB_EX_MEMORY_PARITY, 8, "memory parity error")          \
    X(MB_EX_PATH_UNAVAILABLE, 10, "gateway path unavailable") \
    X(MB_EX_TARGET_NO_RESPONSE, 11, "gateway target device failed to respond")

/** Codes of the command-line parser (MBP_AddCommand) left in cmdErrList. */
#define MB_COMMAND_PARSE_ERRORS(X)                                                                              \
    X(MB_CMD_SHORT_LINE, -40, "the line ends before its eighth field")                                          \
    X(MB_CMD_BAD_ENABLE, -41, "enable code above 3")                                                            \
    X(MB_CMD_BAD_DBADDR, -42, "database address outside the database for the function")                         \
    X(MB_CMD_BAD_NODE, -43, "node above 255, or node 0 with a read function (1, 2, 3, 4, 7)")                   \
    X(MB_CMD_BAD_COUNT, -44, "count 0")                                                                         \
    X(MB_CMD_BAD_FUNCTION, -45, "function not supported, or enable code 3 with a function other than 5 and 15") \
    X(MB_CMD_BAD_SWAP, -46, "swap code above 3")

/** cfgErr bits of a port; the words are the configuration key(s) at fault. */
#define MB_CONFIG_ERRORS(X)                                                                            \
    X(MB_CFGERR_ENABLED, 0x0001, "\"Enabled\"")                                                        \
    X(MB_CFGERR_INTERFACE, 0x0002, "\"RS Interface\"")                                                 \
    X(MB_CFGERR_TYPE, 0x0004, "\"Type\"")                                                              \
    X(MB_CFGERR_PROTOCOL, 0x0008, "\"Protocol\"")                                                      \
    X(MB_CFGERR_BAUD, 0x0010, "\"Baud Rate\"")                                                         \
    X(MB_CFGERR_PARITY, 0x0020, "\"Parity\"")                                                          \
    X(MB_CFGERR_DATA_BITS, 0x0040, "\"Data Bits\"")                                                    \
    X(MB_CFGERR_STOP_BITS, 0x0080, "\"Stop Bits\"")                                                    \
    X(MB_CFGERR_CTS, 0x0100, "\"Use CTS Line\"")                                                       \
    X(MB_CFGERR_RETRY, 0x0200, "\"Retry Count\"")                                                      \
    X(MB_CFGERR_FLOAT, 0x0400, "\"Float Flag\", \"Float Start\" or \"Float Offset\"")                  \
    X(MB_CFGERR_SLAVE_ID, 0x0800, "\"Internal Slave ID\"")                                             \
    X(MB_CFGERR_OFFSET, 0x1000,                                                                        \
      "\"Bit Input Offset\", \"Word Input Offset\", \"Output Offset\" or \"Holding Register Offset\"") \
    X(MB_CFGERR_CMD_CONTROL, 0x2000, "\"Command Control Reg\"")                                        \
    X(MB_CFGERR_RTS_CONTROL, 0x4000, "\"RTS Control\"")

/** Results of MB_Open. */
#define MB_OPEN_RESULTS(X)                               \
    X(MB_OPEN_OK, 0, "opened")                           \
    X(MB_OPEN_TOO_LARGE, 1, "more than 32000 registers") \
    X(MB_OPEN_NO_MEMORY, 2, "out of memory")             \
    X(MB_OPEN_EMPTY, 3, "no registers")                  \
    X(MB_OPEN_BUSY, 4, "already open, or the shared memory segment could not be created or attached")

/* ---- the enums ----------------------------------------------------------- */

#define MB_CODE_ENUMERATOR(name, value, words) name = (value),

enum MBSlaveState { MB_SLAVE_STATES(MB_CODE_ENUMERATOR) };
enum MBSlaveComState { MB_SLAVE_COM_STATES(MB_CODE_ENUMERATOR) };
enum MBMasterState { MB_MASTER_STATES(MB_CODE_ENUMERATOR) };
enum MBMasterComState { MB_MASTER_COM_STATES(MB_CODE_ENUMERATOR) };
enum MBRouteState { MB_ROUTE_STATES(MB_CODE_ENUMERATOR) };
enum MBRouteResult { MB_ROUTE_RESULTS(MB_CODE_ENUMERATOR) };
enum MBSlaveStatus { MB_SLAVE_STATUSES(MB_CODE_ENUMERATOR) };
enum MBPortError { MB_PORT_ERRORS(MB_CODE_ENUMERATOR) };
enum MBRxResult { MB_RX_RESULTS(MB_CODE_ENUMERATOR) };
enum MBCommandError { MB_COMMAND_ERRORS(MB_CODE_ENUMERATOR) };
enum MBExceptionCode { MB_EXCEPTION_CODES(MB_CODE_ENUMERATOR) };
enum MBCommandParseError { MB_COMMAND_PARSE_ERRORS(MB_CODE_ENUMERATOR) };
enum MBConfigError { MB_CONFIG_ERRORS(MB_CODE_ENUMERATOR) };
enum MBOpenResult { MB_OPEN_RESULTS(MB_CODE_ENUMERATOR) };

#endif /* MBSERIAL_CODES_H */
