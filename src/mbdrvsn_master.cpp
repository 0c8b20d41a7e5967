// Master engine: one step of a port that polls slaves through its command
// table.
//
//   -1 reset -> 0 build -> 100 command delay -> 1 send -> 2 sent -> 3 receive
//   -> 4 check -> 5 store -> 7 next command -> 0
//
// A transmission runs in comState 1 -> 2 -> 3 -> 4 -> 5 -> 0 ahead of the main
// state, which is not looked at while one is in progress. Failed attempts go
// back to 1, which retries or gives up; a slave given up is skipped for
// errDelay turns.
#include "internal/engine.h"
#include "mbserial.h"
#include "vornutil.h"

namespace {

using namespace mbs::engine;

// What one step works on: the port, the command slot it began with (every
// cmdErrList write of the step goes there) and that command's slave.
struct Step {
    MBPort &p;
    int32_t elapsed;
    int cmd;
    const MBCmd &c;
    unsigned char node; // slave address as it goes on the wire
};

constexpr TxSteps kTxSteps{MB_MCOM_RTS_UP, MB_MCOM_RTS_ON, MB_MCOM_PUT, MB_MCOM_DRAIN,
                           MB_MCOM_RTS_OFF};

// A failed attempt of the current command; state 1 retries it or gives up.
void retryLater(Step &s, uint16_t code) {
    MBPort &p = s.p;
    p.cmdErrList[s.cmd] = code;
    ++p.retries;
    ++p.cmdErrors;
    p.comState = MB_MCOM_NONE;
    p.cmdRxCount = 0;
    p.rxStage = 0;
    p.state = MB_MASTER_SEND;
}

// CTS and transmit-limit failures are not retried: straight to the next command.
void transmitFailed(Step &s, int16_t code) {
    MBPort &p = s.p;
    ++p.cmdErrors;
    p.cmdErrList[s.cmd] = static_cast<uint16_t>(code);
    recordError(p, code, LastErr::Always);
    p.curCmd = static_cast<int16_t>(MBP_NextCommand(&p, p.curCmd));
    p.comState = MB_MCOM_NONE;
    p.state = MB_MASTER_BUILD;
}

void giveUp(Step &s) {
    MBPort &p = s.p;
    p.slaveStatus[s.node] = MB_NODE_FAILING;
    p.slaveErrDelay[s.node] = p.errDelay;
    p.comState = MB_MCOM_NONE;
    recordError(p, MB_ERR_NO_ANSWER, LastErr::Always);
    p.state = MB_MASTER_NEXT;
}

// Transmit sub-machine; true when the main state handler runs in this step.
bool transmit(Step &s) {
    MBPort &p = s.p;
    if (p.comState == MB_MCOM_NONE) {
        return true;
    }
    switch (transmitStep(p, kTxSteps, p.cmdTxBuffer, p.cmdTxLength, s.elapsed)) {
    case TxResult::Busy: return false;
    case TxResult::CtsLow: transmitFailed(s, MB_ERR_CTS_LOW); return false;
    case TxResult::NotDrained: transmitFailed(s, MB_ERR_NOT_SENT); return false;
    case TxResult::Done: // arms the response timeout; state 2 runs in this step
        p.timer = msToUs(p.respTimeout);
        p.comState = MB_MCOM_NONE;
        return true;
    case TxResult::NotAStep: break;
    }
    // A sub-step no step sets: release RTS and carry on.
    spSetRTS(p.comPort, 0);
    p.comState = MB_MCOM_NONE;
    return true;
}

// -1: releases RTS, then builds the current command.
void onReset(Step &s) {
    spSetRTS(s.p.comPort, 0);
    s.p.comState = MB_MCOM_NONE;
    s.p.state = MB_MASTER_BUILD;
}

// 0: builds the current command's request; leaves for 100 with a request,
// or for 7 when the command is not due, not built or its slave is skipped.
void onBuild(Step &s) {
    MBPort &p = s.p;
    int16_t &status = p.slaveStatus[s.node];
    if (status == MB_NODE_FAILING) {
        if (p.slaveErrDelay[s.node] > 0) {
            --p.slaveErrDelay[s.node];
            p.state = MB_MASTER_NEXT;
            return;
        }
    } else if (status == MB_NODE_NEVER_ADDRESSED) {
        if (s.c.enable == 0) {
            p.state = MB_MASTER_NEXT;
            return;
        }
        status = MB_NODE_FAILING; // until the first answer proves otherwise
    }
    const int n = MBP_BuildCommand(&p, p.cmdTxBuffer, p.curCmd);
    p.retries = 0;
    p.cmdTxLength = n;
    // A request whose ASCII text would not fit the buffer is not sent at all.
    if (n <= 0 || (p.protocol != 0 && !asciiFits(n, int32_t{sizeof p.cmdTxBuffer}))) {
        p.comState = MB_MCOM_NONE;
        p.state = MB_MASTER_NEXT;
        return;
    }
    if (p.protocol != 0) {
        MB_RTU2ASCII(p.cmdTxBuffer, &p.cmdTxLength);
    }
    ++p.cmdRequests;
    p.timer = msToUs(p.minCmdDelay);
    p.state = MB_MASTER_CMD_DELAY;
}

// 100: waits minCmdDelay (at least one step), then sends.
void onCommandDelay(Step &s) {
    if (countDown(s.p.timer, s.elapsed)) {
        s.p.state = MB_MASTER_SEND;
    }
}

// 1: starts an attempt (leaves for 2 through the transmit sub-machine), or
// gives up for 7 once the attempts are used up.
void onSend(Step &s) {
    MBPort &p = s.p;
    if (p.retries > p.retryCount) {
        giveUp(s);
        return;
    }
    if (p.cmdTxLength <= 0) {
        p.comState = MB_MCOM_NONE;
        p.state = MB_MASTER_NEXT;
        return;
    }
    p.cmdRxExpected = kLengthUnknown;
    p.cmdRxCount = 0;
    p.rxStage = 0;
    // Whatever waits now was sent before this request and cannot answer it:
    // a late answer to the previous attempt would pass every check and be
    // stored as this command's data.
    spPurgeDataUnread(p.comPort);
    ++p.requests;
    p.comState = MB_MCOM_RTS_UP;
    p.state = MB_MASTER_SENT;
}

// 2: runs in the step the transmission ends; a broadcast awaits nothing (7),
// anything else arms the quiet-line wait and the response timeout (3).
void onSent(Step &s) {
    MBPort &p = s.p;
    if (s.node == 0) {
        p.comState = MB_MCOM_NONE;
        p.state = MB_MASTER_NEXT;
        return;
    }
    p.charTimer = p.interMsgTimeout;
    p.dmaCount = 0;
    spGetDMACount(p.comPort, &p.dmaCount);
    p.timer = msToUs(p.respTimeout);
    p.state = MB_MASTER_RECEIVE;
}

// RTU: true while the line is not yet quiet, i.e. the response is not read yet.
bool lineBusy(Step &s) {
    MBPort &p = s.p;
    if (p.protocol != 0 || p.charTimer == 0) {
        return false;
    }
    uint16_t taken = 0;
    spGetDMACount(p.comPort, &taken);
    if (taken != p.dmaCount) {
        p.dmaCount = taken;
        p.charTimer = p.interMsgTimeout;
        return true;
    }
    return !countDownQuiet(p.charTimer, s.elapsed);
}

// RTU bytes that cannot begin the awaited response are dropped, so that the
// receiver starts over with the next bytes.
void dropForeignStart(Step &s) {
    MBPort &p = s.p;
    if (p.protocol != 0 || p.cmdRxCount <= 0) {
        return;
    }
    const bool otherSlave = p.cmdRxBuffer[0] != s.node;
    const bool otherFunc = p.cmdRxCount > 1 && (p.cmdRxBuffer[1] & 0x7F) != (s.c.func & 0x7F);
    if (otherSlave || otherFunc) {
        p.rxStage = 0;
        p.cmdRxExpected = kLengthUnknown;
        p.cmdRxCount = 0;
    }
}

// 3: gathers the response; leaves for 4 with a complete frame, for 1 on a
// receive error or at the response timeout (which retries or gives up).
void onReceive(Step &s) {
    MBPort &p = s.p;
    countDown(p.timer, s.elapsed);
    if (lineBusy(s)) {
        return;
    }
    const int r = new_MB_Get_Response(&p, p.cmdRxBuffer, &p.cmdRxCount, &p.rxStage);
    if (r > 0) {
        p.cmdRxCount = r;
        ++p.responses;
        p.state = MB_MASTER_CHECK;
        return;
    }
    if (r < 0) {
        retryLater(s, static_cast<uint16_t>(r));
        return;
    }
    dropForeignStart(s);
    if (p.timer > 0) {
        return;
    }
    retryLater(s, static_cast<uint16_t>(MB_CMDERR_NO_ANSWER));
}

// 4: checks the complete frame; leaves for 5 when it is the awaited answer,
// for 1 (retry or give up) otherwise.
void onCheck(Step &s) {
    MBPort &p = s.p;
    const unsigned char *f = p.cmdRxBuffer;
    uint16_t code = 0;
    if (f[0] != s.node) {
        code = MB_CMDERR_OTHER_SLAVE;
    } else if (f[1] == s.c.func) {
        if (MB_Check_CRC(f, p.cmdRxCount) != 0) {
            p.state = MB_MASTER_STORE;
            return;
        }
        code = MB_CMDERR_BAD_CRC;
    } else if ((f[1] & 0x7F) == s.c.func) {
        code = f[2]; // exception code; an exception's CRC is not checked
    } else {
        code = MB_CMDERR_OTHER_FUNCTION;
    }
    retryLater(s, code);
}

// 5: stores the response's data, then 7.
void onStore(Step &s) {
    MBPort &p = s.p;
    MB_parse_response(&p);
    recordError(p, MB_ERR_NONE, LastErr::NonZero);
    ++p.cmdResponses;
    p.cmdErrList[s.cmd] = MB_CMDERR_OK;
    p.slaveStatus[s.node] = MB_NODE_ANSWERING;
    p.state = MB_MASTER_NEXT;
}

// 7: moves to the next command slot, then 0.
void onNext(Step &s) {
    s.p.curCmd = static_cast<int16_t>(MBP_NextCommand(&s.p, s.p.curCmd));
    s.p.state = MB_MASTER_BUILD;
}

void runState(Step &s) {
    switch (s.p.state) {
    case MB_MASTER_RESET: onReset(s); break;
    case MB_MASTER_BUILD: onBuild(s); break;
    case MB_MASTER_CMD_DELAY: onCommandDelay(s); break;
    case MB_MASTER_SEND: onSend(s); break;
    case MB_MASTER_SENT: onSent(s); break;
    case MB_MASTER_RECEIVE: onReceive(s); break;
    case MB_MASTER_CHECK: onCheck(s); break;
    case MB_MASTER_STORE: onStore(s); break;
    case MB_MASTER_NEXT: onNext(s); break;
    case MB_MASTER_HOLD: break; // nothing until someone changes the state
    default: // a state no step sets: start over with the current command
        s.p.comState = MB_MCOM_NONE;
        s.p.state = MB_MASTER_BUILD;
        break;
    }
}

} // namespace

extern "C" MBS_API int mbmcheck(MBPort *port, int32_t elapsed) {
    if (port == nullptr) {
        return 0;
    }
    MBPort &p = *port;
    if (gateClosed(p)) {
        p.comState = MB_MCOM_NONE;
        p.state = MB_MASTER_RESET;
        return 0;
    }
    if (p.curCmd < 0 || p.curCmd >= MB_MAX_CMDS) {
        p.curCmd = 0; // never index outside the table
    }
    const MBCmd &c = p.cmds[p.curCmd];
    Step s{p, elapsed, p.curCmd, c, static_cast<unsigned char>(c.node & 0xFF)};
    if (transmit(s)) {
        runState(s);
    }
    return 0;
}
