// When a port needs its next step. A step that changed the engine's state,
// its transmit sub-state or its receive and transmit counts made progress
// and is followed by another at once; a port that made none sleeps until
// its next timer deadline or until its descriptor is readable.
#pragma once

#include <cstdint>

#include "mbserial.h"

namespace gw {

struct StepMark {
    int16_t state;
    int32_t comState;
    int32_t rxCount, cmdRxCount, txLength, cmdTxLength, rxStage;
    int16_t curCmd;
    uint16_t counters[7];
};

StepMark markOf(const MBPort &p);
bool progressed(const StepMark &before, const StepMark &after);

// Between commands: a master visiting slots that are not due.
bool masterBetweenCommands(const MBPort &p);

struct Wake {
    int64_t inUs;   // microseconds until a step is due; -1: none by time
    bool onInput;   // poll the descriptor for input
    bool onOutput;  // poll it for room to send (a backlog waits)
};

// unsent: the port's bytes not yet sent (spGetCountUnsent); charUs: the
// time one character takes on the line.
Wake wakeOf(const MBPort &p, int unsent, int64_t charUs);

// Microseconds one character takes at the port's line settings.
int64_t charTimeUs(const MBPort &p);

}  // namespace gw
