// Library identity and the compile-time checks of the public records' layout:
// hosts and other processes rely on these offsets, so any change is an ABI break.
#include "mbserial.h"

#include <cstddef>

static_assert(sizeof(MBCmd) == 20);
static_assert(offsetof(MBCmd, pollTimer) == 16);
static_assert(sizeof(MBCounters) == 14);

static_assert(offsetof(MBPort, enabled) == 0);
static_assert(offsetof(MBPort, type) == 2);
static_assert(offsetof(MBPort, slaveId) == 12);
static_assert(offsetof(MBPort, floatFlag) == 24);
static_assert(offsetof(MBPort, useCts) == 48);
static_assert(offsetof(MBPort, comPort) == 50);
static_assert(offsetof(MBPort, lineFlags) == 52);
static_assert(offsetof(MBPort, state) == 54);
static_assert(offsetof(MBPort, cmdTxLength) == 56);
static_assert(offsetof(MBPort, interMsgTimeout) == 104);
static_assert(offsetof(MBPort, eomDelay) == 108);
static_assert(offsetof(MBPort, errDelay) == 124);
static_assert(offsetof(MBPort, cmdRequests) == 126);
static_assert(offsetof(MBPort, errorsReceived) == 138);
static_assert(offsetof(MBPort, cfgErr) == 140);
static_assert(offsetof(MBPort, cmdErrList) == 146);
static_assert(offsetof(MBPort, slaveStatus) == 346);
static_assert(offsetof(MBPort, slaveErrDelay) == 858);
static_assert(offsetof(MBPort, buffer) == 1370);
static_assert(offsetof(MBPort, cmdTxBuffer) == 1970);
static_assert(offsetof(MBPort, cmdRxBuffer) == 2570);
static_assert(offsetof(MBPort, cmds) == 3172);
static_assert(sizeof(MBPort) == 5172);

// The counter block is addressed as one unit from its first counter.
static_assert(offsetof(MBPort, errorsReceived) - offsetof(MBPort, cmdRequests) == offsetof(MBCounters, errorsReceived));

// The pass-through block is shared with the pass-through service: its frame
// pointer sits at byte 8 and the extended-range flag at byte 28 on every target.
static_assert(sizeof(MBTcpCmd) == 32);
static_assert(offsetof(MBTcpCmd, value) == 2);
static_assert(offsetof(MBTcpCmd, u) == 8);
static_assert(offsetof(MBTcpCmd, extendedRange) == 28);

static_assert(offsetof(MapRegion, base) == sizeof(void *));
static_assert(offsetof(MapDataEntry, toPtr) == (sizeof(void *) == 8 ? 16 : 12));

extern "C" MBS_API const char *MB_Version(void) { return MBSERIAL_VERSION; }
