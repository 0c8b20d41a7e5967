// Port open and close: binds a configured record to its serial port and puts
// its engine back at the start.
#include "internal/engine.h"
#include "mbserial.h"
#include "vornutil.h"

#include <cstdio>

extern "C" MBS_API int MBP_OpenPort(MBPort *port, int portNumber) {
    if (port == nullptr) {
        return -1;
    }
    // Stored even for a disabled port, so diagnostics show the intended port.
    port->comPort = static_cast<uint16_t>(portNumber);
    if (port->enabled != 'Y') {
        return 0;
    }
    const int n = port->comPort;
    spClose(n);  // reopening an open port takes up the new settings
    const int rc = spOpen(n, port->baudIndex, port->parityIndex, port->dataBitsCode, port->stopBitsCode, 0);
    if (rc != 0) {
        std::printf("ERROR: (%d) Cannot open COM%d port for MODBUS protocol!\n", rc, portNumber);
        std::fflush(stdout);
        return -1;
    }
    spSetPortPhysicalLayer(n, port->rsInterface);
    spSetHandshaking(n, port->useCts == 'Y' ? 1 : 0);
    if (mbs::engine::rtsKeyed(*port)) {
        spSetRTS(n, 0);  // a line that switches itself keeps RTS as its driver set it
    }
    spSetDTR(n, 1);
    port->curCmd = 0;
    port->state = MB_SLAVE_RESET;  // the same reset for either engine
    port->comState = MB_SCOM_NONE;
    spPurgeDataUnread(n);  // anything received before opening is stale
    return 0;
}

extern "C" MBS_API int MBP_ClosePort(MBPort *port) {
    if (port == nullptr) {
        return -1;
    }
    return spClose(port->comPort);
}
