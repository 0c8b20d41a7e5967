// MBP_ReadConfig on any file: every setting ends inside its accepted set, and
// a port read from it opens.
#include "fuzz_support.h"

// The input bytes become the file from which MBP_ReadConfig fills one port record. A result of 1
// means the settings must pass the range checks, after which the port is opened and closed; a
// result of 0 leads straight to freeing the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb(10000);
    fz::resetLines();
    fz::MemFile file({data, size});
    MBPort *port = new MBPort{};
    MBP_InitConfig(port);
    const int r = MBP_ReadConfig(port, "MODBUS PORT 1", file.f);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 1) {
        const MBPort &p = *port;
        FUZZ_CHECK(p.enabled == 'Y' || p.enabled == 'N');
        FUZZ_CHECK(p.type == 0 || p.type == 1);
        FUZZ_CHECK(p.protocol == 0 || p.protocol == 1);
        FUZZ_CHECK(p.rsInterface >= 1 && p.rsInterface <= 3);
        FUZZ_CHECK(p.baudIndex <= 12);
        FUZZ_CHECK(p.parityIndex >= 0 && p.parityIndex <= 4);
        FUZZ_CHECK(p.dataBitsCode >= 0 && p.dataBitsCode <= 3);
        FUZZ_CHECK(p.stopBitsCode == 0 || p.stopBitsCode == 1);
        FUZZ_CHECK(p.useCts == 'Y' || p.useCts == 'N');
        FUZZ_CHECK(p.floatFlag == 'Y' || p.floatFlag == 'N');
        FUZZ_CHECK(p.retryCount >= 0 && p.retryCount <= 10);
        FUZZ_CHECK(p.interMsgTimeout >= 1000);
        FUZZ_CHECK(p.enableReg >= -1 && p.enableReg < static_cast<int>(MB_GetMax()));
        // The register 100 places further on must exist as well: if MB_GetMax() is 10000, the
        // highest accepted value is 9899.
        FUZZ_CHECK(p.cmdControlReg >= -1 && p.cmdControlReg + 100 < static_cast<int>(MB_GetMax()));
        // The slave address is checked for type 1 alone; a type 0 port may hold any value.
        if (p.type == 1) FUZZ_CHECK(p.slaveId >= 1 && p.slaveId <= 255);
        FUZZ_CHECK(MBP_OpenPort(port, 0) == 0);
        MBP_ClosePort(port);
    }
    delete port;
    return 0;
}
