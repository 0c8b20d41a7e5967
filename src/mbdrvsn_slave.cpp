// Slave engine: one step of a port that answers a remote master.
//
//   -1 reset -> 0 idle -> 1 receiving -> 2 serving -> 2000 responding -> -1
//
// While responding, comState walks 1 -> 101 -> 2 -> 3 -> 4 -> 5 -> 6. Every
// wait is a countdown on `timer` (or `charTimer` for the quiet line), so no
// step blocks; every failure drops back to -1, which releases RTS and listens.
#include "internal/engine.h"
#include "internal/frame.h"
#include "mbserial.h"
#include "vornutil.h"

#include <cstring>

namespace {

using namespace mbs::engine;

// Large enough for any response the server composes.
constexpr int kResponseArea = 564;

constexpr TxSteps kTxSteps{MB_SCOM_RTS_UP, MB_SCOM_RTS_ON, MB_SCOM_PUT, MB_SCOM_DRAIN, MB_SCOM_RTS_OFF};

// This engine moves only a nonzero code to lastErr.
void setError(MBPort &p, int16_t code) { recordError(p, code, LastErr::NonZero); }

void drop(MBPort &p) {
    p.comState = MB_SCOM_NONE;
    p.state = MB_SLAVE_RESET;
}

bool forUs(const MBPort &p, unsigned char address) { return address == 0 || address == ownAddress(p); }

// -1: release RTS and go listening.
void onReset(MBPort &p) {
    releaseRts(p);
    p.comState = MB_SCOM_NONE;
    p.state = MB_SLAVE_IDLE;
}

// 0: waits for the first byte of a request; leaves for 1 without reading it.
void onIdle(MBPort &p) {
    if (MB_DataReady(p.comPort) <= 0) {
        return;
    }
    if (p.protocol == 0) {
        p.dmaCount = 0;
        spGetDMACount(p.comPort, &p.dmaCount);
        p.charTimer = p.interMsgTimeout;
    }
    p.comState = MB_SCOM_NONE;
    p.rxCount = 0;
    p.rxStage = 0;
    p.rxExpected = kLengthUnknown;
    p.state = MB_SLAVE_RECEIVING;
    setError(p, MB_ERR_NONE);
}

// 1, RTU: gathers the request; leaves for 2 with a complete, sound request
// for us, or for -1 on a receive error, bad CRC, other address or a line
// that stays quiet for interMsgTimeout with the request incomplete.
void onReceiveRtu(MBPort &p, int32_t elapsed) {
    const int32_t before = p.rxCount;
    const int r =
        MB_ReceiveMBRequest(p.comPort, p.buffer, &p.rxCount, &p.rxExpected, &p.rxStage, p.floatFlag, p.floatStart);
    if (r < 0) {
        drop(p);
        return;
    }
    if (r > 0 && p.rxCount == p.rxExpected) {
        if (MB_Check_CRC(p.buffer, p.rxCount) == 0 || !forUs(p, p.buffer[0])) {
            drop(p);
        } else {
            p.state = MB_SLAVE_SERVING;
        }
        return;
    }
    if (p.rxCount != before) {
        spGetDMACount(p.comPort, &p.dmaCount);
        p.charTimer = p.interMsgTimeout;
        return;
    }
    uint16_t taken = 0;
    spGetDMACount(p.comPort, &taken);
    if (taken != p.dmaCount) {  // bytes still on their way to us
        p.dmaCount = taken;
        p.charTimer = p.interMsgTimeout;
        return;
    }
    if (countDownQuiet(p.charTimer, elapsed)) {
        drop(p);
    }
}

// 1, ASCII: gathers the request text; leaves for 2 once the receiver hands
// back the request in RTU form for us, or for -1 on an error or as soon as
// the address characters name another slave. The LRC is the receiver's.
void onReceiveAscii(MBPort &p) {
    const int r = MB_ReceiveMBASCIIRequest(p.comPort, p.buffer, &p.rxCount, &p.rxExpected, &p.rxStage, &p.rxFrameLength,
                                           p.floatFlag, p.floatStart);
    // Not complete yet; rxFrameLength stays 0 on a fresh port until a length
    // is worked out, so r == rxFrameLength alone would not tell.
    if (p.rxCount > 2 && (r <= 0 || r != p.rxFrameLength)) {
        const unsigned char address = mbs::hexByte(std::span<const uint8_t>(p.buffer, 3), 1);
        if (!forUs(p, address)) {
            p.state = MB_SLAVE_RESET;
            return;
        }
    }
    if (r < 0) {
        drop(p);
        return;
    }
    if (r > 0 && r == p.rxFrameLength) {
        if (forUs(p, p.buffer[0])) {
            p.state = MB_SLAVE_SERVING;
        } else {
            drop(p);
        }
    }
}

// 2: has the server execute the request; leaves for 2000 with a response to
// send, or for -1 after a broadcast (executed, never answered) or when the
// server has nothing to say.
void onServe(MBPort &p) {
    unsigned char response[kResponseArea];
    int32_t length = 0;
    const int served = MBInternalServer99(p.buffer, p.rxCount, response, &length, MBP_Counters(&p), p.floatFlag,
                                          p.floatStart, p.floatOffset, p.outputOffset, p.bitInOffset, p.wordInOffset,
                                          p.holdingOffset, p.func99Offset);
    // A length the port's buffer cannot carry, as RTU or as ASCII text, is no
    // response at all rather than an overrun.
    const bool fits =
        length > 0 && length <= kResponseArea && (p.protocol == 0 || asciiFits(length, int32_t{sizeof p.buffer}));
    if (served == 0 || !fits) {
        drop(p);
        setError(p, MB_ERR_NO_RESPONSE);
        return;
    }
    p.txLength = length;
    std::memcpy(p.buffer, response, static_cast<size_t>(length));
    if (p.buffer[0] == 0) {
        drop(p);
        return;
    }
    if (p.protocol != 0) {
        MB_RTU2ASCII(p.buffer, &p.txLength);
    }
    p.comState = MB_SCOM_READY;
    p.state = MB_SLAVE_RESPONDING;
}

// 2000: sends the response with the turnaround timing, by comState.
void onRespond(MBPort &p, int32_t elapsed) {
    switch (p.comState) {
    case MB_SCOM_READY:  // response ready: start the response delay
        p.comState = MB_SCOM_RESP_DELAY;
        p.timer = msToUs(p.minRespDelay);
        break;
    case MB_SCOM_RESP_DELAY:  // waits minRespDelay, then raises RTS
        if (countDown(p.timer, elapsed)) {
            p.comState = MB_SCOM_RTS_UP;
        }
        break;
    default:  // the transmission; back to -1 when it ends or is given up
        switch (transmitStep(p, kTxSteps, p.buffer, p.txLength, elapsed)) {
        case TxResult::Done:
            drop(p);
            break;
        case TxResult::CtsLow:
            drop(p);
            setError(p, MB_ERR_CTS_LOW);
            break;
        case TxResult::NotDrained:
            drop(p);
            setError(p, MB_ERR_NOT_SENT);
            break;
        case TxResult::Busy:
        case TxResult::NotAStep:
            break;  // no sub-step: nothing to do
        }
        break;
    }
}

}  // namespace

extern "C" MBS_API int mbscheck(MBPort *port, int32_t elapsed) {
    if (port == nullptr) {
        return 0;
    }
    MBPort &p = *port;
    if (gateClosed(p)) {
        p.state = MB_SLAVE_RESET;
        return 0;
    }
    switch (p.state) {
    case MB_SLAVE_RESET:
        onReset(p);
        break;
    case MB_SLAVE_IDLE:
        onIdle(p);
        break;
    case MB_SLAVE_RECEIVING:
        if (p.protocol == 0) {
            onReceiveRtu(p, elapsed);
        } else {
            onReceiveAscii(p);
        }
        break;
    case MB_SLAVE_SERVING:
        onServe(p);
        break;
    case MB_SLAVE_RESPONDING:
        onRespond(p, elapsed);
        break;
    default:
        drop(p);
        break;  // a state no step sets
    }
    return 0;
}
