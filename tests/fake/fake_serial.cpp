#include "fake_serial.h"

#include "vornutil.h"

#include <algorithm>
#include <map>

namespace fake {
namespace {

std::map<int, Line> &lines() {
    static std::map<int, Line> all;
    return all;
}

std::vector<Call> &log() {
    static std::vector<Call> all;
    return all;
}

int record(Op op, int port, int value = 0) {
    log().push_back({op, port, value});
    return 0;
}

} // namespace

void reset() {
    lines().clear();
    log().clear();
}

Line &line(int port) { return lines()[port]; }

void arrive(int port, std::span<const unsigned char> bytes) {
    Line &l = line(port);
    l.rx.insert(l.rx.end(), bytes.begin(), bytes.end());
    l.dmaCount = static_cast<uint16_t>(l.dmaCount + bytes.size());
}

void arrive(int port, std::string_view text) {
    arrive(port, std::span{reinterpret_cast<const unsigned char *>(text.data()), text.size()});
}

void onTheirWay(int port, uint16_t n) {
    Line &l = line(port);
    l.dmaCount = static_cast<uint16_t>(l.dmaCount + n);
}

const std::vector<Call> &calls() { return log(); }
void clearCalls() { log().clear(); }

std::vector<Call> callsOf(Op op) {
    std::vector<Call> out;
    std::copy_if(log().begin(), log().end(), std::back_inserter(out),
                 [op](const Call &c) { return c.op == op; });
    return out;
}

} // namespace fake

using fake::Op;

extern "C" {

int spOpen(int port, int baudIndex, int parityIndex, int dataBitsCode, int stopBitsCode,
           int flags) {
    fake::record(Op::Open, port, baudIndex);
    fake::Line &l = fake::line(port);
    l.openArgs = {baudIndex, parityIndex, dataBitsCode, stopBitsCode, flags};
    l.open = l.openResult == 0;
    return l.openResult;
}

int spClose(int port) {
    fake::record(Op::Close, port);
    fake::line(port).open = false;
    return 0;
}

int spSetPortPhysicalLayer(int port, int iface) { return fake::record(Op::SetLayer, port, iface); }
int spSetHandshaking(int port, int on) { return fake::record(Op::SetHandshaking, port, on); }

int spSetRTS(int port, int on) {
    fake::line(port).rts = on;
    return fake::record(Op::SetRTS, port, on);
}

int spSetDTR(int port, int on) {
    fake::line(port).dtr = on;
    return fake::record(Op::SetDTR, port, on);
}

int spPurgeDataUnread(int port) {
    fake::line(port).rx.clear();
    return fake::record(Op::Purge, port);
}

int spPurgeDataUnsent(int port) {
    fake::line(port).unsent = 0;
    return fake::record(Op::PurgeUnsent, port);
}

int spGetCountUnread(int port, int *count) {
    *count = static_cast<int>(fake::line(port).rx.size());
    return fake::record(Op::CountUnread, port, *count);
}

int spGetData(int port, unsigned char *dst, int *count, int flags) {
    (void)flags;
    fake::Line &l = fake::line(port);
    const int n = std::min(*count, static_cast<int>(l.rx.size()));
    std::copy_n(l.rx.begin(), n, dst);
    l.rx.erase(l.rx.begin(), l.rx.begin() + n);
    *count = n;
    return fake::record(Op::GetData, port, n);
}

int spPutData(int port, unsigned char *src, int *length, int flags) {
    (void)flags;
    fake::Line &l = fake::line(port);
    fake::Bytes frame(src, src + *length);
    l.sent.insert(l.sent.end(), frame.begin(), frame.end());
    l.frames.push_back(frame);
    l.unsent = *length;
    l.pollsLeft = l.drainPolls;
    fake::record(Op::PutData, port, *length);
    if (l.onSend) {
        l.onSend(port, frame);
    }
    return 0;
}

int spGetCountUnsent(int port, int *count) {
    fake::Line &l = fake::line(port);
    if (!l.neverDrains) {
        if (l.pollsLeft > 0) {
            --l.pollsLeft;
        } else {
            l.unsent = 0;
        }
    }
    *count = l.unsent;
    return fake::record(Op::CountUnsent, port, *count);
}

int spGetCTS(int port, int *cts) {
    fake::Line &l = fake::line(port);
    *cts = l.cts;
    fake::record(Op::GetCTS, port, l.cts);
    return l.ctsResult;
}

int spGetDMACount(int port, uint16_t *count) {
    *count = fake::line(port).dmaCount;
    return fake::record(Op::GetDMACount, port, *count);
}

int spSetDevice(int, const char *) { return 0; }
int spGetFd(int) { return -1; }

// The Modbus CRC-16 (reflected polynomial 0xA001, preset 0xFFFF).
uint16_t CRC16(const unsigned char *buf, int len) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < len; ++i) {
        crc ^= buf[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

} // extern "C"
