// The serial calls of vornutil.h over in-memory lines.
#include "fake_serial.h"

#include <cstring>

#include "vornutil.h"

namespace fz {
namespace {

// Keeps one Line per port in a static array that two sides share: the test sets up and inspects
// lines through line, arrive and waiting, while the code under test uses the extern "C" calls.
// Received bytes enter through arrive and leave through spGetData or a purge; sent bytes collect
// in tx. Settings such as hangup and overReport come from the test and bend what the calls report.
// Nothing is locked, and state carries over from one input to the next unless reset runs between
// them.
Line g_lines[kPorts];

Line* get(int port) { return port >= 0 && port < kPorts ? &g_lines[port] : nullptr; }
// A bad number and a closed port both give null, so callers answer VU_SP_ENOTOPEN for either;
// spOpen uses get instead, to tell a bad number apart.
Line* getOpen(int port) {
    Line* l = get(port);
    return l && l->open ? l : nullptr;
}

}  // namespace

// The bytes in rx and tx stay as they were; with the indexes and lengths at zero they no longer
// count as data.
void reset() {
    for (Line& l : g_lines) {
        l.open = l.hangup = false;
        l.overReport = l.shortRead = l.unsentPolls = l.rts = 0;
        l.cts = 1;
        l.dma = 0;
        l.rxHead = l.rxTail = l.txLen = l.lastFrameAt = l.lastFrameLen = 0;
        l.frames = 0;
    }
}

Line& line(int port) { return g_lines[static_cast<unsigned>(port) % kPorts]; }

std::size_t waiting(int port) {
    Line& l = line(port);
    return l.rxTail - l.rxHead;
}

void arrive(int port, std::span<const uint8_t> bytes) {
    Line& l = line(port);
    if (l.rxHead == l.rxTail) l.rxHead = l.rxTail = 0;
    for (uint8_t b : bytes) {
        if (l.rxTail - l.rxHead >= kRxRoom) break;
        // The check above has already left the loop on a full buffer, so rxHead is above 0 here.
        // With rxHead 1000 and rxTail 4096, 3096 bytes move to the front and rxTail becomes 3096.
        if (l.rxTail == kRxRoom) {  // compact
            std::memmove(l.rx, l.rx + l.rxHead, l.rxTail - l.rxHead);
            l.rxTail -= l.rxHead;
            l.rxHead = 0;
        }
        l.rx[l.rxTail++] = b;
        // Dropped bytes are not counted, and reading or purging does not lower the count; it wraps
        // from 65535 to 0.
        ++l.dma;
    }
}

}  // namespace fz

using fz::Line;

extern "C" {

int spOpen(int port, int baudIndex, int parityIndex, int dataBitsCode, int stopBitsCode, int flags) {
    Line* l = fz::get(port);
    if (!l || baudIndex < 0 || baudIndex > 12 || parityIndex < 0 || parityIndex > 4 || dataBitsCode < 0 ||
        dataBitsCode > 3 || stopBitsCode < 0 || stopBitsCode > 1 || flags != 0)
        return VU_SP_EARG;
    // Opening clears nothing: bytes that arrived while the line was closed are still waiting.
    l->open = true;
    return VU_SP_OK;
}

int spClose(int port) {
    Line* l = fz::getOpen(port);
    if (!l) return VU_SP_ENOTOPEN;
    l->open = false;
    return VU_SP_OK;
}

int spSetPortPhysicalLayer(int port, int iface) {
    if (!fz::getOpen(port)) return VU_SP_ENOTOPEN;
    return iface >= 1 && iface <= 3 ? VU_SP_OK : VU_SP_EARG;
}

int spSetHandshaking(int port, int) { return fz::getOpen(port) ? VU_SP_OK : VU_SP_ENOTOPEN; }

int spSetRTS(int port, int on) {
    Line* l = fz::getOpen(port);
    if (!l) return VU_SP_ENOTOPEN;
    l->rts = on != 0;
    return VU_SP_OK;
}

int spSetDTR(int port, int) { return fz::getOpen(port) ? VU_SP_OK : VU_SP_ENOTOPEN; }

int spPurgeDataUnread(int port) {
    Line* l = fz::getOpen(port);
    if (!l) return VU_SP_ENOTOPEN;
    l->rxHead = l->rxTail = 0;
    return VU_SP_OK;
}

int spGetCountUnread(int port, int* count) {
    Line* l = fz::getOpen(port);
    if (!count) return VU_SP_EARG;
    *count = 0;
    if (!l) return VU_SP_ENOTOPEN;
    if (l->hangup) return VU_SP_EHANGUP;
    *count = static_cast<int>(l->rxTail - l->rxHead) + l->overReport;
    return VU_SP_OK;
}

int spGetData(int port, unsigned char* dst, int* count, int) {
    Line* l = fz::getOpen(port);
    if (!count) return VU_SP_EARG;
    if (!l || !dst || l->hangup) {
        *count = 0;
        return !l ? VU_SP_ENOTOPEN : l->hangup ? VU_SP_EHANGUP : VU_SP_EARG;
    }
    std::size_t want = *count > 0 ? static_cast<std::size_t>(*count) : 0;
    std::size_t have = l->rxTail - l->rxHead;
    std::size_t n = want < have ? want : have;
    std::size_t cut = static_cast<std::size_t>(l->shortRead > 0 ? l->shortRead : 0);
    // Asked for 8 with 5 waiting, n is 5; a shortRead of 2 then delivers 3 and leaves 2 for the
    // next call. A cut larger than n delivers 0 bytes and still returns VU_SP_OK.
    n = n > cut ? n - cut : 0;
    std::memcpy(dst, l->rx + l->rxHead, n);
    l->rxHead += n;
    *count = static_cast<int>(n);
    return VU_SP_OK;
}

int spPutData(int port, unsigned char* src, int* length, int) {
    Line* l = fz::getOpen(port);
    if (!length) return VU_SP_EARG;
    if (!l || !src || *length < 0) {
        *length = 0;
        return l ? VU_SP_EARG : VU_SP_ENOTOPEN;
    }
    auto n = static_cast<std::size_t>(*length);
    if (n > fz::kTxRoom) {
        *length = 0;
        return VU_SP_EFULL;
    }
    // txLen stays within kTxRoom, so the subtraction cannot wrap. With txLen 8000 and n 300 only
    // 192 bytes are left, so the frame goes to index 0, where it fits because larger ones were
    // refused above.
    if (n > fz::kTxRoom - l->txLen) l->txLen = 0;  // only the latest frames matter
    std::memcpy(l->tx + l->txLen, src, n);
    l->lastFrameAt = l->txLen;
    l->lastFrameLen = n;
    l->txLen += n;
    if (n) ++l->frames;
    return VU_SP_OK;
}

int spPurgeDataUnsent(int port) {
    Line* l = fz::getOpen(port);
    if (!l) return VU_SP_ENOTOPEN;
    l->unsentPolls = 0;
    return VU_SP_OK;
}

int spGetCountUnsent(int port, int* count) {
    Line* l = fz::getOpen(port);
    if (!count) return VU_SP_EARG;
    *count = 0;
    if (!l) return VU_SP_ENOTOPEN;
    // Each call uses up one poll: set to 2, two calls report 1 and the third reports 0.
    if (l->unsentPolls > 0) {
        --l->unsentPolls;
        *count = 1;
    }
    return VU_SP_OK;
}

int spGetCTS(int port, int* cts) {
    Line* l = fz::getOpen(port);
    if (!cts) return VU_SP_EARG;
    *cts = l ? l->cts : 0;
    return l ? VU_SP_OK : VU_SP_ENOTOPEN;
}

int spGetDMACount(int port, uint16_t* count) {
    Line* l = fz::getOpen(port);
    if (!count) return VU_SP_EARG;
    *count = l ? l->dma : 0;
    return l ? VU_SP_OK : VU_SP_ENOTOPEN;
}

int spSetDevice(int port, const char*) { return fz::get(port) ? VU_SP_OK : VU_SP_EARG; }
int spGetFd(int) { return -1; }
void spSetTraceHook(spTraceFn, void*) {}

}  // extern "C"
