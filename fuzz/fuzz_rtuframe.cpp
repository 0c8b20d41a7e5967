// The gateway's RTU-over-TCP framing in-process: one connection's stream, in
// any bursts, served by QMBInternalServer; every request taken has a good
// CRC and a line frame's size, every answer queued is a whole RTU frame with
// a good CRC, and the queue holds exactly the answers in order.
//
// Input: ServerArgs, the unit id (byte % 3), then bursts of [ctl, n, n bytes]:
// ctl bit 0 seals the bytes into a frame (address 1, or 2 with bit 1, CRC
// appended); the high nibble is how much of the queue the peer then reads.
#include <vector>

#include "fuzz_session.h"
#include "fuzz_support.h"
#include "listeners/mbap.hpp"
#include "listeners/rtuframe.hpp"
#include "vornutil.h"

namespace {

struct Ctx {
    fz::ServerArgs a;
    MBCounters cnt;
    std::vector<uint8_t> answers;  // what the trace saw queued, in order
};

int serveTcp(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength) {
    auto &c = *static_cast<Ctx *>(ctx);
    return QMBInternalServer(frame, length, response, responseLength, &c.cnt, c.a.floatFlag, c.a.floatStart,
                             c.a.floatOffset, c.a.outputOffset, c.a.bitInOffset, c.a.wordInOffset, c.a.holdingOffset);
}

bool crcHolds(std::span<const uint8_t> f) {
    if (f.size() < 3) return false;
    const uint16_t crc = CRC16(f.data(), static_cast<int>(f.size() - 2));
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

void onFrame(void *ctx, int, char dir, std::span<const uint8_t> bytes) {
    FUZZ_CHECK(bytes.size() >= gw::kMinRtuFrame && bytes.size() <= gw::kMaxRtuFrame + 2);
    FUZZ_CHECK(crcHolds(bytes));
    if (dir == 'T') {
        auto &answers = static_cast<Ctx *>(ctx)->answers;
        answers.insert(answers.end(), bytes.begin(), bytes.end());
    } else {
        FUZZ_CHECK(bytes.size() <= gw::kMaxRtuFrame);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb();
    MB_Zero();
    fz::Input in(data, size);
    Ctx ctx{fz::ServerArgs::read(in), {}, {}};
    fz::applyServerArgs(ctx.a);
    gw::ServeOptions opt;
    opt.unitId = in.u8() % 3;
    opt.floatFlag = ctx.a.floatFlag;
    opt.floatStart = ctx.a.floatStart;
    opt.framing = gw::Framing::Rtu;
    const gw::TcpServe server{serveTcp, &ctx};
    const gw::TcpTrace trace{onFrame, &ctx};

    auto session = std::make_unique<gw::TcpSession>();
    session->reset();
    size_t sentTotal = 0;
    for (int bursts = 0; bursts < 64 && !in.empty(); ++bursts) {
        const uint8_t ctl = in.u8();
        const auto bytes = in.take(in.u8());
        std::vector<uint8_t> chunk;
        if (ctl & 1) chunk.push_back(ctl & 2 ? 2 : 1);
        chunk.insert(chunk.end(), bytes.begin(), bytes.end());
        if (ctl & 1) {
            const uint16_t crc = CRC16(chunk.data(), static_cast<int>(chunk.size()));
            chunk.push_back(static_cast<uint8_t>(crc));
            chunk.push_back(static_cast<uint8_t>(crc >> 8));
        }
        std::span<const uint8_t> left{chunk};
        while (!left.empty() && feed(*session, left)) {
            FUZZ_CHECK(session->serve(server, opt, &trace, 0));  // a line never hangs up
            const auto pending = session->pending();
            FUZZ_CHECK(sentTotal + pending.size() == ctx.answers.size());
            FUZZ_CHECK(std::equal(pending.begin(), pending.end(), ctx.answers.begin() + sentTotal));
        }
        const auto pending = session->pending();
        const size_t n = pending.size() * (ctl >> 4) / 15;
        session->sent(n);
        sentTotal += n;
    }
    return 0;
}
