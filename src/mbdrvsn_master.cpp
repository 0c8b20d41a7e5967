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
//
// A routed request the host left in the port's slot takes the place of the
// next command in state 0 and runs through the same states with the same
// timing and retries; it ends back in 0 with the command pointer unchanged.
#include "internal/engine.h"
#include "internal/route.h"
#include "mbserial.h"
#include "vornutil.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace mbs::engine;

// What one step works on: the port, the command slot it began with (every
// cmdErrList write of the step goes there) and that command's slave, or the
// routed request on the line and its slave.
struct Step {
    MBPort &p;
    int32_t elapsed;
    int cmd;
    MBRoute *route;      // the port's slot, or null
    bool routed;         // the transaction under way is the slot's request
    unsigned char node;  // slave address as it goes on the wire
    unsigned char func;  // function of the request under way
};

// The routed request has ended: the host takes the result from the slot.
void finishRouted(Step &s, int16_t result) {
    MBPort &p = s.p;
    s.route->result = result;
    s.route->state = MB_ROUTE_DONE;
    ++s.route->served;
    p.comState = MB_MCOM_NONE;
    p.cmdRxCount = 0;
    p.rxStage = 0;
    p.state = MB_MASTER_BUILD;
}

constexpr TxSteps kTxSteps{MB_MCOM_RTS_UP, MB_MCOM_RTS_ON, MB_MCOM_PUT, MB_MCOM_DRAIN, MB_MCOM_RTS_OFF};

// A failed attempt of the current command; state 1 retries it or gives up.
void retryLater(Step &s, uint16_t code) {
    MBPort &p = s.p;
    if (s.routed) {
        ++s.route->errors;
    } else {
        p.cmdErrList[s.cmd] = code;
    }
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
    if (s.routed) {
        recordError(p, code, LastErr::Always);
        finishRouted(s, MB_ROUTE_NOT_SENT);
        return;
    }
    ++p.cmdErrors;
    p.cmdErrList[s.cmd] = static_cast<uint16_t>(code);
    recordError(p, code, LastErr::Always);
    p.curCmd = static_cast<int16_t>(MBP_NextCommand(&p, p.curCmd));
    p.comState = MB_MCOM_NONE;
    p.state = MB_MASTER_BUILD;
}

void giveUp(Step &s) {
    MBPort &p = s.p;
    if (s.routed) {  // the command table's view of the slave is its own
        recordError(p, MB_ERR_NO_ANSWER, LastErr::Always);
        finishRouted(s, MB_ROUTE_NO_ANSWER);
        return;
    }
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
    case TxResult::Busy:
        return false;
    case TxResult::CtsLow:
        transmitFailed(s, MB_ERR_CTS_LOW);
        return false;
    case TxResult::NotDrained:
        transmitFailed(s, MB_ERR_NOT_SENT);
        return false;
    case TxResult::Done:  // arms the response timeout; state 2 runs in this step
        p.timer = msToUs(p.respTimeout);
        p.comState = MB_MCOM_NONE;
        return true;
    case TxResult::NotAStep:
        break;
    }
    // A sub-step no step sets: release RTS and carry on.
    releaseRts(p);
    p.comState = MB_MCOM_NONE;
    return true;
}

// -1: releases RTS, then builds the current command.
void onReset(Step &s) {
    releaseRts(s.p);
    s.p.comState = MB_MCOM_NONE;
    s.p.state = MB_MASTER_BUILD;
}

// A waiting routed request goes next unless burst of them have gone since
// the last command (or the last lap over the table) and a command is due.
bool routedNext(const Step &s) {
    const MBRoute *r = s.route;
    return r != nullptr && r->state == MB_ROUTE_WAITING &&
           (s.p.cmdCount <= 0 || r->served < std::max<uint16_t>(r->burst, 1));
}

// 0 with a routed request: its frame as the line carries it, then 100. One
// that does not fit the line's frame is not sent at all.
void startRouted(Step &s) {
    MBPort &p = s.p;
    MBRoute &r = *s.route;
    r.attempts = 0;
    r.responseLength = 0;
    const int32_t n = r.length;
    if (n < 2 || n > MB_ROUTE_MAX_REQUEST || (p.protocol != 0 && !asciiFits(n + 2, int32_t{sizeof p.cmdTxBuffer}))) {
        s.routed = true;
        finishRouted(s, MB_ROUTE_NOT_SENT);
        return;
    }
    std::memcpy(p.cmdTxBuffer, r.request, static_cast<size_t>(n));
    MB_AddMBCRC(p.cmdTxBuffer, n);
    p.cmdTxLength = n + 2;
    if (p.protocol != 0) {
        MB_RTU2ASCII(p.cmdTxBuffer, &p.cmdTxLength);
    }
    r.state = MB_ROUTE_ACTIVE;
    p.retries = 0;
    p.timer = msToUs(p.minCmdDelay);
    p.state = MB_MASTER_CMD_DELAY;
}

// 0: builds the current command's request; leaves for 100 with a request,
// or for 7 when the command is not due, not built or its slave is skipped.
void onBuild(Step &s) {
    MBPort &p = s.p;
    if (routedNext(s)) {
        startRouted(s);
        return;
    }
    if (p.cmdCount <= 0) {  // a port that only carries routed requests
        return;
    }
    int16_t &status = p.slaveStatus[s.node];
    if (status == MB_NODE_FAILING) {
        if (p.slaveErrDelay[s.node] > 0) {
            --p.slaveErrDelay[s.node];
            p.state = MB_MASTER_NEXT;
            return;
        }
    } else if (status == MB_NODE_NEVER_ADDRESSED) {
        if (p.cmds[s.cmd].enable == 0) {
            p.state = MB_MASTER_NEXT;
            return;
        }
        status = MB_NODE_FAILING;  // until the first answer proves otherwise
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
    if (s.route != nullptr) {
        s.route->served = 0;
    }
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
    // stored as this command's data. Looked at first: a purge of an empty
    // input still waits for the driver's receive work on some ports.
    if (int unread = 0; spGetCountUnread(p.comPort, &unread) != 0 || unread > 0) {
        spPurgeDataUnread(p.comPort);
    }
    ++p.requests;
    if (s.routed) {
        ++s.route->attempts;
    }
    p.comState = MB_MCOM_RTS_UP;
    p.state = MB_MASTER_SENT;
}

// 2: runs in the step the transmission ends; a broadcast awaits nothing (7),
// anything else arms the quiet-line wait and the response timeout (3).
void onSent(Step &s) {
    MBPort &p = s.p;
    if (s.node == 0) {
        if (s.routed) {
            finishRouted(s, MB_ROUTE_BROADCAST);
            return;
        }
        p.comState = MB_MCOM_NONE;
        p.state = MB_MASTER_NEXT;
        return;
    }
    // A routed answer is read as it arrives (its receiver keeps charTimer).
    p.charTimer = s.routed && mbs::route::readsAsItArrives(p) ? 0 : p.interMsgTimeout;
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
    const bool otherFunc = p.cmdRxCount > 1 && (p.cmdRxBuffer[1] & 0x7F) != (s.func & 0x7F);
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
    if (!s.routed && lineBusy(s)) {
        return;
    }
    const int r = s.routed ? mbs::route::receive(p, *s.route, s.elapsed)
                           : new_MB_Get_Response(&p, p.cmdRxBuffer, &p.cmdRxCount, &p.rxStage);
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
    if (!s.routed) {
        dropForeignStart(s);
    }
    if (p.timer > 0) {
        return;
    }
    retryLater(s, static_cast<uint16_t>(MB_CMDERR_NO_ANSWER));
}

// 4: checks the complete frame; leaves for 5 when it is the awaited answer,
// for 1 (retry or give up) otherwise.
// 4 with a routed request: only the addressed slave's answer to the
// request's function, or its exception, whole, goes to the client.
void checkRouted(Step &s) {
    MBPort &p = s.p;
    const unsigned char *f = p.cmdRxBuffer;
    if (p.cmdRxCount < 4 || MB_Check_CRC(f, p.cmdRxCount) == 0) {
        retryLater(s, MB_CMDERR_BAD_CRC);
    } else if (f[0] != s.node) {
        retryLater(s, MB_CMDERR_OTHER_SLAVE);
    } else if ((f[1] & 0x7F) != (s.func & 0x7F)) {
        retryLater(s, MB_CMDERR_OTHER_FUNCTION);
    } else {
        p.state = MB_MASTER_STORE;
    }
}

void onCheck(Step &s) {
    MBPort &p = s.p;
    if (s.routed) {
        checkRouted(s);
        return;
    }
    const unsigned char *f = p.cmdRxBuffer;
    uint16_t code = 0;
    if (f[0] != s.node) {
        code = MB_CMDERR_OTHER_SLAVE;
    } else if (f[1] == s.func) {
        if (MB_Check_CRC(f, p.cmdRxCount) != 0) {
            p.state = MB_MASTER_STORE;
            return;
        }
        code = MB_CMDERR_BAD_CRC;
    } else if ((f[1] & 0x7F) == s.func) {
        code = f[2];  // exception code; an exception's CRC is not checked
    } else {
        code = MB_CMDERR_OTHER_FUNCTION;
    }
    retryLater(s, code);
}

// 5: stores the response's data, then 7.
void onStore(Step &s) {
    MBPort &p = s.p;
    if (s.routed) {
        MBRoute &r = *s.route;
        r.responseLength = p.cmdRxCount - 2;
        std::memcpy(r.response, p.cmdRxBuffer, static_cast<size_t>(r.responseLength));
        recordError(p, MB_ERR_NONE, LastErr::NonZero);
        finishRouted(s, MB_ROUTE_ANSWERED);
        return;
    }
    MB_parse_response(&p);
    recordError(p, MB_ERR_NONE, LastErr::NonZero);
    ++p.cmdResponses;
    p.cmdErrList[s.cmd] = MB_CMDERR_OK;
    p.slaveStatus[s.node] = MB_NODE_ANSWERING;
    p.state = MB_MASTER_NEXT;
}

// 7: moves to the next command slot, then 0. A lap over the table without a
// command due lets routed requests go again.
void onNext(Step &s) {
    const int next = MBP_NextCommand(&s.p, s.p.curCmd);
    if (s.route != nullptr && next <= s.p.curCmd) {
        s.route->served = 0;
    }
    s.p.curCmd = static_cast<int16_t>(next);
    s.p.state = MB_MASTER_BUILD;
}

void runState(Step &s) {
    switch (s.p.state) {
    case MB_MASTER_RESET:
        onReset(s);
        break;
    case MB_MASTER_BUILD:
        onBuild(s);
        break;
    case MB_MASTER_CMD_DELAY:
        onCommandDelay(s);
        break;
    case MB_MASTER_SEND:
        onSend(s);
        break;
    case MB_MASTER_SENT:
        onSent(s);
        break;
    case MB_MASTER_RECEIVE:
        onReceive(s);
        break;
    case MB_MASTER_CHECK:
        onCheck(s);
        break;
    case MB_MASTER_STORE:
        onStore(s);
        break;
    case MB_MASTER_NEXT:
        onNext(s);
        break;
    case MB_MASTER_HOLD:
        break;  // nothing until someone changes the state
    default:    // a state no step sets: start over with the current command
        s.p.comState = MB_MCOM_NONE;
        s.p.state = MB_MASTER_BUILD;
        break;
    }
}

}  // namespace

namespace mbs::engine {

void masterStep(MBPort &p, MBRoute *route, int32_t elapsed) noexcept {
    const bool routed = route != nullptr && route->state == MB_ROUTE_ACTIVE;
    if (gateClosed(p)) {
        p.comState = MB_MCOM_NONE;
        p.state = MB_MASTER_RESET;
        if (routed) {  // held: the request is not sent
            route->result = MB_ROUTE_NOT_SENT;
            route->state = MB_ROUTE_DONE;
        }
        return;
    }
    if (p.curCmd < 0 || p.curCmd >= MB_MAX_CMDS) {
        p.curCmd = 0;  // never index outside the table
    }
    const MBCmd &c = p.cmds[p.curCmd];
    Step s{p,
           elapsed,
           p.curCmd,
           route,
           routed,
           static_cast<unsigned char>(c.node & 0xFF),
           static_cast<unsigned char>(c.func & 0xFF)};
    if (routed) {
        s.node = route->request[0];
        s.func = route->request[1];
    }
    if (transmit(s)) {
        runState(s);
    }
}

}  // namespace mbs::engine

extern "C" MBS_API int mbmcheck(MBPort *port, int32_t elapsed) {
    if (port != nullptr) {
        mbs::engine::masterStep(*port, nullptr, elapsed);
    }
    return 0;
}
