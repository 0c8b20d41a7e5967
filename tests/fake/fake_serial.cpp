/*
 * Simulates the serial layer in memory, with one Line for each port number and a single log of
 * calls shared by all ports. Tests put input on a line and set its faults; the sp functions work
 * on that same Line and record what they were asked or what they returned. Most of them go through
 * openLine, which turns a bad port number, or a closed port when opening is required, into an
 * error code. reset() empties the lines and the log but leaves the requireOpen setting as it is.
 */
#include "fake_serial.h"

#include "vornutil.h"

#include <algorithm>
#include <map>

namespace fake {
namespace {

// A map keeps references to its elements valid when others are added, so a Line obtained earlier
// survives the first use of another port.
std::map<int, Line> &lines() {
    static std::map<int, Line> all;
    return all;
}

bool g_requireOpen = false;

std::vector<Call> &log() {
    static std::vector<Call> all;
    return all;
}

int record(Op op, int port, int value = 0) {
    log().push_back({op, port, value});
    return 0;
}

}  // namespace

// References from line() and pointers into the log are dead after this.
void reset() {
    lines().clear();
    log().clear();
}

void requireOpen(bool on) { g_requireOpen = on; }

bool requiresOpen() { return g_requireOpen; }

// Creates the line with its default values on first use, so a test can prepare a port before it is
// opened.
Line &line(int port) { return lines()[port]; }

void arrive(int port, std::span<const unsigned char> bytes) {
    Line &l = line(port);
    l.rx.insert(l.rx.end(), bytes.begin(), bytes.end());
    // The count is 16 bits wide and wraps: 65530 plus 10 bytes gives 4. Reading or purging does
    // not lower it.
    l.dmaCount = static_cast<uint16_t>(l.dmaCount + bytes.size());
}

void arrive(int port, std::string_view text) {
    arrive(port, std::span{reinterpret_cast<const unsigned char *>(text.data()), text.size()});
}

void onTheirWay(int port, uint16_t n) {
    Line &l = line(port);
    l.dmaCount = static_cast<uint16_t>(l.dmaCount + n);
}

// This is the live log, not a copy: later calls appear in it and clearCalls empties it.
const std::vector<Call> &calls() { return log(); }
void clearCalls() { log().clear(); }

std::vector<Call> callsOf(Op op) {
    std::vector<Call> out;
    std::copy_if(log().begin(), log().end(), std::back_inserter(out), [op](const Call &c) { return c.op == op; });
    return out;
}

}  // namespace fake

using fake::Op;

namespace {

bool inRange(int port) { return port >= 0 && port < VU_SP_MAX_PORTS; }

// The line of an open port, or null (and *result the error) as the real
// layer answers a call on it.
fake::Line *openLine(int port, int *result) {
    // Checked before the lookup, which would otherwise create a line for the bad number.
    if (!inRange(port)) {
        *result = VU_SP_EARG;
        return nullptr;
    }
    fake::Line &l = fake::line(port);
    const bool usable = l.open || !fake::requiresOpen();
    *result = usable ? VU_SP_OK : VU_SP_ENOTOPEN;
    return usable ? &l : nullptr;
}

}  // namespace

extern "C" {

int spOpen(int port, int baudIndex, int parityIndex, int dataBitsCode, int stopBitsCode, int flags) {
    // Recorded before the checks, so a refused open is in the log too.
    fake::record(Op::Open, port, baudIndex);
    if (!inRange(port) || baudIndex < 0 || baudIndex > 12 || parityIndex < 0 || parityIndex > 4 || dataBitsCode < 0 ||
        dataBitsCode > 3 || stopBitsCode < 0 || stopBitsCode > 1 || flags != 0) {
        return VU_SP_EARG;
    }
    fake::Line &l = fake::line(port);
    // Kept even if openResult then makes the open fail.
    l.openArgs = {baudIndex, parityIndex, dataBitsCode, stopBitsCode, flags};
    l.open = l.openResult == 0;
    return l.openResult;
}

int spClose(int port) {
    fake::record(Op::Close, port);
    int rc;
    if (fake::Line *l = openLine(port, &rc)) l->open = false;
    return rc;
}

int spSetPortPhysicalLayer(int port, int iface) {
    fake::record(Op::SetLayer, port, iface);
    int rc;
    // The layer number is judged only on a usable line; otherwise the port error stands.
    if (openLine(port, &rc) && (iface < 1 || iface > 3)) rc = VU_SP_EARG;
    return rc;
}

int spSetHandshaking(int port, int on) {
    fake::record(Op::SetHandshaking, port, on);
    int rc;
    openLine(port, &rc);
    return rc;
}

int spSetRTS(int port, int on) {
    fake::record(Op::SetRTS, port, on);
    int rc;
    if (fake::Line *l = openLine(port, &rc)) l->rts = on;
    return rc;
}

int spSetDTR(int port, int on) {
    fake::record(Op::SetDTR, port, on);
    int rc;
    if (fake::Line *l = openLine(port, &rc)) l->dtr = on;
    return rc;
}

int spPurgeDataUnread(int port) {
    fake::record(Op::Purge, port);
    int rc;
    if (fake::Line *l = openLine(port, &rc)) l->rx.clear();
    return rc;
}

int spPurgeDataUnsent(int port) {
    fake::record(Op::PurgeUnsent, port);
    int rc;
    if (fake::Line *l = openLine(port, &rc)) l->unsent = 0;
    return rc;
}

int spGetCountUnread(int port, int *count) {
    if (!count) return VU_SP_EARG;
    *count = 0;
    int rc;
    fake::Line *l = openLine(port, &rc);
    // A hung-up line reports an error and a count of 0, even with bytes in rx.
    if (l && l->hangup)
        rc = VU_SP_EHANGUP;
    else if (l)
        *count = static_cast<int>(l->rx.size()) + l->overReport;
    fake::record(Op::CountUnread, port, *count);
    return rc;
}

int spGetData(int port, unsigned char *dst, int *count, int flags) {
    (void)flags;
    if (!count) return VU_SP_EARG;
    int rc;
    fake::Line *l = openLine(port, &rc);
    if (l && l->hangup)
        rc = VU_SP_EHANGUP;
    else if (l && !dst)
        rc = VU_SP_EARG;
    int n = 0;
    if (rc == VU_SP_OK) {
        // With 8 asked for, 5 waiting and a shortRead of 2, 3 bytes are delivered and the other 2
        // stay in rx for the next call. A negative request counts as 0.
        n = std::min(std::max(*count, 0), static_cast<int>(l->rx.size()));
        n = std::max(n - std::max(l->shortRead, 0), 0);
        std::copy_n(l->rx.begin(), n, dst);
        l->rx.erase(l->rx.begin(), l->rx.begin() + n);
    }
    *count = n;
    fake::record(Op::GetData, port, n);
    return rc;
}

int spPutData(int port, unsigned char *src, int *length, int flags) {
    (void)flags;
    if (!length) return VU_SP_EARG;
    int rc;
    fake::Line *l = openLine(port, &rc);
    // A frame is taken whole or not at all: on an error the length comes back as 0 and nothing is
    // added to the line.
    if (l && (!src || *length < 0))
        rc = VU_SP_EARG;
    else if (l && *length > fake::kBacklog)
        rc = VU_SP_EFULL;
    if (rc != VU_SP_OK) {
        *length = 0;
        fake::record(Op::PutData, port, 0);
        return rc;
    }
    fake::Bytes frame(src, src + *length);
    l->sent.insert(l->sent.end(), frame.begin(), frame.end());
    l->frames.push_back(frame);
    // Replaces the old count instead of adding to it, and the drain starts over with the new
    // frame.
    l->unsent = *length;
    l->pollsLeft = l->drainPolls;
    fake::record(Op::PutData, port, *length);
    // Runs last, when the line and the log already show the frame, so a hook can let the answer
    // arrive at once.
    if (l->onSend) {
        l->onSend(port, frame);
    }
    return VU_SP_OK;
}

int spGetCountUnsent(int port, int *count) {
    if (!count) return VU_SP_EARG;
    *count = 0;
    int rc;
    if (fake::Line *l = openLine(port, &rc)) {
        // Asking is what drains the line. With drainPolls at 2, two calls report the full length
        // and the third reports 0. With neverDrains set, only a purge of unsent data brings the
        // count down.
        if (!l->neverDrains) {
            if (l->pollsLeft > 0) {
                --l->pollsLeft;
            } else {
                l->unsent = 0;
            }
        }
        *count = l->unsent;
    }
    fake::record(Op::CountUnsent, port, *count);
    return rc;
}

int spGetCTS(int port, int *cts) {
    if (!cts) return VU_SP_EARG;
    *cts = 0;
    int rc;
    if (fake::Line *l = openLine(port, &rc)) {
        *cts = l->cts;
        // The level is filled in even when ctsResult is an error, so a caller that ignores the
        // result would see a plausible CTS.
        rc = l->ctsResult;
    }
    fake::record(Op::GetCTS, port, *cts);
    return rc;
}

int spGetDMACount(int port, uint16_t *count) {
    if (!count) return VU_SP_EARG;
    *count = 0;
    int rc;
    if (fake::Line *l = openLine(port, &rc)) *count = l->dmaCount;
    fake::record(Op::GetDMACount, port, *count);
    return rc;
}

// Checks the port number only; the call is not logged and the name is ignored.
int spSetDevice(int port, const char *) { return inRange(port) ? VU_SP_OK : VU_SP_EARG; }
int spGetFd(int) { return -1; }
// Nothing passes the real layer's trace point here.
void spSetTraceHook(spTraceFn, void *) {}

}  // extern "C"
