// Port configuration: defaults and the reading of a port's section.
//
// Every key falls back to its default when its value is not accepted, and the
// fault is kept visible as a bit in cfgErr; nothing here stops start-up.
#include "internal/linetime.h"
#include "mbserial.h"
#include "vornutil.h"

#include <cstdint>

extern "C" {
const uint32_t baud[MB_BAUD_COUNT] = MB_BAUD_RATES;
// Only the first 13 entries are reachable through baudIndex.
const uint16_t RTS_MinDelay[17] = {100, 74, 37, 19, 9, 5, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
}

namespace {

constexpr uint16_t kErrEnabled = MB_CFGERR_ENABLED;
constexpr uint16_t kErrInterface = MB_CFGERR_INTERFACE;
constexpr uint16_t kErrType = MB_CFGERR_TYPE;
constexpr uint16_t kErrProtocol = MB_CFGERR_PROTOCOL;
constexpr uint16_t kErrBaud = MB_CFGERR_BAUD;
constexpr uint16_t kErrParity = MB_CFGERR_PARITY;
constexpr uint16_t kErrDataBits = MB_CFGERR_DATA_BITS;
constexpr uint16_t kErrStopBits = MB_CFGERR_STOP_BITS;
constexpr uint16_t kErrCts = MB_CFGERR_CTS;
constexpr uint16_t kErrRetry = MB_CFGERR_RETRY;
constexpr uint16_t kErrFloat = MB_CFGERR_FLOAT;
constexpr uint16_t kErrSlaveId = MB_CFGERR_SLAVE_ID;
constexpr uint16_t kErrOffset = MB_CFGERR_OFFSET;
constexpr uint16_t kErrCmdControl = MB_CFGERR_CMD_CONTROL;
constexpr uint16_t kErrRtsControl = MB_CFGERR_RTS_CONTROL;

constexpr uint16_t kDefaultBaudIndex = 8;

// Index is the value stored in baudIndex; it also selects the entry of RTS_MinDelay, so the two
// tables must keep the same order.
struct RateCode {
    uint32_t given;
    uint16_t index;
};

// Every rate by its full value and its short forms (57600 and 115200
// written out are what users write); 0 (not given) selects the default rate.
constexpr RateCode kRateCodes[] = {
    {110, 0},  {150, 1}, {300, 2},    {600, 3},  {1200, 4}, {12, 4},      {2400, 5},  {24, 5},   {4800, 6}, {48, 6},
    {9600, 7}, {96, 7},  {19200, 8},  {192, 8},  {19, 8},   {0, 8},       {28800, 9}, {288, 9},  {28, 9},   {38400, 10},
    {384, 10}, {38, 10}, {57600, 11}, {576, 11}, {57, 11},  {115200, 12}, {1152, 12}, {115, 12},
};

// Binds one port to one section of an open file; both pointers are borrowed. The methods are const
// yet can record faults, because they write through port and leave the reader itself unchanged.
struct Reader {
    MBPort *port;
    FILE *file;
    long start;

    // One-letter values in either case: "Type : m" is a master, not a fault.
    char letter(const char *key) const {
        // Only a to z are folded. A space passes through unchanged, and the callers take it as
        // "not given" rather than as a fault.
        const char c = File_GetChar_Seek(file, start, key);
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    int number(const char *key) const { return File_GetInt_Seek(file, start, key); }
    // Narrowing to 16 bits turns 65535 into -1, the value that stands for no register.
    int16_t reg(const char *key) const { return static_cast<int16_t>(File_GetPtr_Seek(file, start, key)); }
    // Bits are only ever added, so the faults of several keys stand side by side. Neither
    // MBP_InitConfig nor MBP_ReadConfig clears cfgErr.
    void fault(uint16_t bit) const { port->cfgErr = static_cast<uint16_t>(port->cfgErr | bit); }

    // 'Y'/'N' switch; a space stands for 'N'.
    char yesNo(const char *key, uint16_t bit) const {
        const char c = letter(key);
        if (c == 'Y' || c == 'N') return c;
        if (c != ' ') fault(bit);
        return 'N';
    }

    // Database location 0..MB_GetMax()-1, judged on the signed 16-bit value.
    int16_t dbOffset(const char *key, uint16_t bit) const {
        // The cast comes before the range check: 40000 becomes -25536, so it sets the fault bit
        // and yields 0.
        const auto v = static_cast<int16_t>(number(key));
        if (v >= 0 && v < static_cast<int>(MB_GetMax())) return v;
        fault(bit);
        return 0;
    }
};

// The ok flag is needed because the index alone is ambiguous: 0 and an unknown rate both give 8,
// but only the unknown one is a fault.
uint16_t rateIndex(uint32_t given, bool &ok) {
    for (const RateCode &r : kRateCodes)
        if (r.given == given) {
            ok = true;
            return r.index;
        }
    ok = false;
    return kDefaultBaudIndex;
}

void readLineKeys(const Reader &r) {
    MBPort &p = *r.port;

    p.enabled = r.yesNo("Enabled", kErrEnabled);

    // As an unsigned value a negative number becomes huge, so one comparison rejects both ends.
    // The accepted 0 to 2 are stored as 1 to 3.
    const auto iface = static_cast<uint32_t>(r.number("RS Interface"));
    if (iface <= 2) {
        p.rsInterface = static_cast<int16_t>(iface + 1);
    } else {
        p.rsInterface = 1;
        r.fault(kErrInterface);
    }

    // A register past the database, or none given, leaves the port ungated.
    const int16_t enableReg = r.reg("Enable Reg");
    // Unlike most keys here, a value out of range sets no bit in cfgErr.
    p.enableReg = (enableReg >= -1 && enableReg < static_cast<int>(MB_GetMax())) ? enableReg : int16_t{-1};

    // The result decides which engine-specific keys MBP_ReadConfig reads next; without a value the
    // port is a slave.
    switch (r.letter("Type")) {
    case 'S':
    case ' ':
        p.type = 1;
        break;
    case 'M':
        p.type = 0;
        break;
    default:
        p.type = 1;
        r.fault(kErrType);
        break;
    }

    switch (r.letter("Protocol")) {
    case 'R':
    case ' ':
        p.protocol = 0;
        break;
    case 'A':
        p.protocol = 1;
        break;
    default:
        p.protocol = 0;
        r.fault(kErrProtocol);
        break;
    }

    bool rateOk = false;
    p.baudIndex = rateIndex(static_cast<uint32_t>(r.number("Baud Rate")), rateOk);
    if (!rateOk) r.fault(kErrBaud);

    // The letter S selects space parity, while a blank value means no parity.
    switch (r.letter("Parity")) {
    case 'N':
    case ' ':
        p.parityIndex = 0;
        break;
    case 'O':
        p.parityIndex = 1;
        break;
    case 'E':
        p.parityIndex = 2;
        break;
    case 'M':
        p.parityIndex = 3;
        break;
    case 'S':
        p.parityIndex = 4;
        break;
    default:
        p.parityIndex = 0;
        r.fault(kErrParity);
        break;
    }

    // The stored code is the number of bits less 5, so 7 becomes 2; 0 counts as not given and
    // selects 8 bits.
    switch (static_cast<int16_t>(r.number("Data Bits"))) {
    case 5:
        p.dataBitsCode = 0;
        break;
    case 6:
        p.dataBitsCode = 1;
        break;
    case 7:
        p.dataBitsCode = 2;
        break;
    case 8:
    case 0:
        p.dataBitsCode = 3;
        break;
    default:
        p.dataBitsCode = 3;
        r.fault(kErrDataBits);
        break;
    }

    switch (static_cast<int16_t>(r.number("Stop Bits"))) {
    case 0:
    case 1:
        p.stopBitsCode = 0;
        break;
    case 2:
        p.stopBitsCode = 1;
        break;
    default:
        p.stopBitsCode = 0;
        r.fault(kErrStopBits);
        break;
    }

    p.rtsOn = static_cast<uint16_t>(r.number("RTS On"));
    // Needs baudIndex, so the rate must be read first. At 1200 baud the index is 4 and the delay
    // becomes 9. A configured 0 therefore cannot switch the delay off.
    if (p.rtsOn == 0) p.rtsOn = RTS_MinDelay[p.baudIndex];
    p.rtsOff = static_cast<uint16_t>(r.number("RTS Off"));
    if (p.rtsOff == 0) p.rtsOff = RTS_MinDelay[p.baudIndex];
    // Zero is kept here; it is not replaced by the 30 that MBP_InitConfig sets.
    p.minRespDelay = static_cast<uint16_t>(r.number("Minimum Response Delay"));

    p.useCts = r.yesNo("Use CTS Line", kErrCts);

    // Y (or absent) keeps the RTS handling; N: the line switches itself.
    const char rts = r.letter("RTS Control");
    if (rts != 'Y' && rts != 'N' && rts != ' ') r.fault(kErrRtsControl);
    // Both branches write the flag, so a later read can undo an earlier N, and the other bits of
    // lineFlags survive. An unrecognised letter is a fault but acts like Y.
    if (rts == 'N')
        p.lineFlags = static_cast<uint16_t>(p.lineFlags | MB_LINE_NO_RTS);
    else
        p.lineFlags = static_cast<uint16_t>(p.lineFlags & ~MB_LINE_NO_RTS);

    p.respTimeout = static_cast<uint16_t>(r.number("Response Timeout"));
    if (p.respTimeout == 0) p.respTimeout = 1000;

    const auto retries = static_cast<uint32_t>(r.number("Retry Count"));
    // Too large a count falls back to 0 instead of being cut to 10; a negative one is huge as
    // unsigned and takes the same path.
    if (retries <= 10) {
        p.retryCount = static_cast<int16_t>(retries);
    } else {
        p.retryCount = 0;
        r.fault(kErrRetry);
    }

    p.func99Offset = static_cast<int16_t>(r.number("Function 99 offset"));

    p.floatFlag = r.yesNo("Float Flag", kErrFloat);
    // Without Y the two float keys are not read, and floatStart and floatOffset keep what they
    // held before.
    if (p.floatFlag == 'Y') {
        const auto start = static_cast<int16_t>(r.number("Float Start"));
        if (start >= 0) {
            p.floatStart = start;
        } else {
            p.floatStart = 7000;
            r.fault(kErrFloat);
        }
        p.floatOffset = r.dbOffset("Float Offset", kErrFloat);
    }
}

void readSlaveKeys(const Reader &r) {
    MBPort &p = *r.port;
    const auto id = static_cast<uint32_t>(r.number("Internal Slave ID"));
    // Address 0 is the broadcast address, which the slave engine accepts beside its own, and an
    // address on the line is one byte, hence 1 to 255.
    if (id >= 1 && id <= 255) {
        p.slaveId = static_cast<int32_t>(id);
    } else {
        p.slaveId = 1;
        r.fault(kErrSlaveId);
    }
    // The four offsets share one fault bit, so cfgErr tells that one was refused but not which.
    p.bitInOffset = r.dbOffset("Bit Input Offset", kErrOffset);
    p.wordInOffset = r.dbOffset("Word Input Offset", kErrOffset);
    p.outputOffset = r.dbOffset("Output Offset", kErrOffset);
    p.holdingOffset = r.dbOffset("Holding Register Offset", kErrOffset);
}

void readMasterKeys(const Reader &r) {
    MBPort &p = *r.port;
    p.minCmdDelay = static_cast<uint16_t>(r.number("Minimum Command Delay"));
    p.errDelay = static_cast<uint16_t>(r.number("Error Delay Counter"));

    // The control block needs one register per command slot inside the database.
    const int16_t ctl = r.reg("Command Control Reg");
    // The sum is formed as int, so it cannot wrap at 16 bits. With a database of 5000 registers,
    // 4899 is the last start accepted, as its block ends at 4999. The value -1 means no control
    // block.
    if (ctl >= -1 && ctl + 100 < static_cast<int>(MB_GetMax())) {
        p.cmdControlReg = ctl;
    } else {
        p.cmdControlReg = -1;
        r.fault(kErrCmdControl);
    }
}

}  // namespace

// Leaves the port a disabled RTU slave at 19200 baud, 8 data bits, no parity and one stop bit.
// Call it before MBP_ReadConfig, which leaves some fields untouched depending on type and float
// flag. A null port is ignored.
extern "C" MBS_API void MBP_InitConfig(MBPort *port) {
    if (port == nullptr) return;
    MBPort &p = *port;
    p.enabled = 'N';
    p.type = 1;
    p.rsInterface = 1;
    // Zero is a valid register, so "none" has to be -1 here and in enableReg.
    p.cmdControlReg = -1;
    p.enableReg = -1;
    p.slaveId = 1;
    p.bitInOffset = 0;
    p.wordInOffset = 0;
    p.outputOffset = 0;
    p.holdingOffset = 0;
    p.floatFlag = 'N';
    p.floatStart = 7000;
    p.floatOffset = 0;
    p.protocol = 0;
    p.baudIndex = kDefaultBaudIndex;
    p.parityIndex = 0;
    p.dataBitsCode = 3;
    p.stopBitsCode = 0;
    p.minRespDelay = 30;
    p.rtsOn = RTS_MinDelay[kDefaultBaudIndex];
    p.rtsOff = RTS_MinDelay[kDefaultBaudIndex];
    p.useCts = 'N';
    p.comPort = 0;
    p.lineFlags = 0;
    p.state = MB_SLAVE_RESET;  // -1 resets either engine
    p.interMsgTimeout = 1000;
    p.eomDelay = 0;
    // Only the count is reset; the entries of cmds stay as they are.
    p.cmdCount = 0;
    p.minCmdDelay = 10;
    p.respTimeout = 1000;
    p.retryCount = 0;
    p.errDelay = 0;
}

// Returns 1 once the section has been read, even if keys were refused, so the caller must look at
// cfgErr for those. It returns 0, with the port unchanged, on a null argument, a section not found
// or a failed ftell. The file stays open for the caller.
extern "C" MBS_API int MBP_ReadConfig(MBPort *port, const char *section, FILE *file) {
    if (port == nullptr || section == nullptr || file == nullptr) return 0;
    if (File_Find_Section(file, section) == 0) return 0;
    const long start = ftell(file);
    if (start < 0) return 0;

    const Reader r{port, file, start};
    // Must come first: it stores the type tested below and the line settings of the port that
    // derivedTimeout receives.
    readLineKeys(r);

    // Wrapping 32-bit sum: a huge or negative delay must not be undefined.
    const int e = r.number("End of Message Delay");
    port->interMsgTimeout = mbs::line::derivedTimeout(*port, e);
    // The timeout above is derived from the full value, while this field keeps the low 16 bits:
    // 70000 is stored as 4464.
    port->eomDelay = static_cast<uint16_t>(e);

    // Only the keys of the port's own type are read; the fields of the other type keep their
    // earlier values and raise no faults.
    if (port->type != 0)
        readSlaveKeys(r);
    else
        readMasterKeys(r);
    return 1;
}
