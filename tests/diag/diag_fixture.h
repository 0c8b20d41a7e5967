// Port records shared by the diagnostic tests. Records live on the heap so
// that the address sanitizer sees any read past a record's end.
#pragma once

#include "mbserial.h"

#include <cstring>
#include <memory>
#include <string>

namespace diagtest {

inline std::unique_ptr<MBPort> zeroPort() {
    auto p = std::make_unique<MBPort>();
    std::memset(p.get(), 0, sizeof(MBPort));
    return p;
}

inline std::unique_ptr<MBPort> slavePort() {
    auto p = zeroPort();
    p->enabled = 'Y';
    p->type = 1;
    p->rsInterface = 2;
    p->slaveId = 17;
    p->bitInOffset = 100;
    p->wordInOffset = 200;
    p->outputOffset = 300;
    p->holdingOffset = 400;
    p->floatFlag = 'N';
    p->floatStart = 7000;
    p->protocol = 0;
    p->baudIndex = 7;
    p->parityIndex = 2;
    p->dataBitsCode = 3;
    p->stopBitsCode = 0;
    p->minRespDelay = 30;
    p->rtsOn = 1;
    p->rtsOff = 2;
    p->useCts = 'N';
    p->eomDelay = 5;
    p->interMsgTimeout = 1750;
    return p;
}

inline std::unique_ptr<MBPort> masterPort() {
    auto p = slavePort();
    p->type = 0;
    p->protocol = 1;
    p->baudIndex = 12;
    p->parityIndex = 0;
    p->cmdCount = 5;
    p->minCmdDelay = 10;
    p->errDelay = 3;
    p->cmdControlReg = -1;
    p->respTimeout = 1000;
    p->retryCount = 2;
    // slot 3 of the command list example, slot 7 with a parse error
    p->cmds[3] = MBCmd{1, 100, 1, 3, 0, 5, 0, 10, 0};
    p->cmdErrList[1] = static_cast<uint16_t>(-2);
    p->cmdErrList[3] = static_cast<uint16_t>(-40);
    p->cmdErrList[7] = static_cast<uint16_t>(-41);
    return p;
}

// Render into a roomy buffer and return the text with the result's length.
template <class F>
std::string render(F &&f) {
    static char buf[16384];
    const int n = f(buf, static_cast<int>(sizeof buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace diagtest
