// The gateway's Modbus TCP framing in-process: one connection's stream, in
// any bursts, served by QMBInternalServer; what is queued to send is always
// a run of whole, well-formed Modbus TCP answers.
#include "fuzz_support.h"
#include "mbap.hpp"

namespace {

struct Ctx {
    fz::ServerArgs a;
    MBCounters cnt;
};

int serveTcp(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength) {
    auto &c = *static_cast<Ctx *>(ctx);
    return QMBInternalServer(frame, length, response, responseLength, &c.cnt, c.a.floatFlag, c.a.floatStart,
                             c.a.floatOffset, c.a.outputOffset, c.a.bitInOffset, c.a.wordInOffset, c.a.holdingOffset);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Walks the answers queued from `from` on (a boundary between answers).
void checkAnswers(std::span<const uint8_t> out, std::size_t from) {
    std::size_t at = from;
    while (at < out.size()) {
        FUZZ_CHECK(out.size() - at >= 9);
        const std::size_t len = be16(&out[at + 4]);
        FUZZ_CHECK(be16(&out[at + 2]) == 0);
        FUZZ_CHECK(len >= 3 && len <= gw::kMaxMbapLength && at + 6 + len <= out.size());
        at += 6 + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb();
    MB_Zero();
    fz::Input in(data, size);
    Ctx ctx{fz::ServerArgs::read(in), {}};
    fz::applyServerArgs(ctx.a);
    gw::ServeOptions opt;
    opt.unitId = in.u8() % 3;
    opt.floatFlag = ctx.a.floatFlag;
    opt.floatStart = ctx.a.floatStart;
    const gw::TcpServe server{serveTcp, &ctx};

    auto session = std::make_unique<gw::TcpSession>();
    session->reset();
    for (int bursts = 0; bursts < 64 && !in.empty(); ++bursts) {
        const uint8_t ctl = in.u8();
        const auto bytes = in.take(in.u8());
        std::vector<uint8_t> chunk;
        if (ctl & 1) {  // a request: header with a right length, unit 1, then the PDU
            chunk = {
                0x12, 0x34, 0, 0, static_cast<uint8_t>((bytes.size() + 1) >> 8), static_cast<uint8_t>(bytes.size() + 1),
                1};
        }
        chunk.insert(chunk.end(), bytes.begin(), bytes.end());
        std::span<const uint8_t> left{chunk};
        while (!left.empty()) {
            const auto space = session->readSpace();
            FUZZ_CHECK(space.size() <= gw::TcpSession::kInSize - session->buffered());
            if (space.empty()) break;  // the reader pauses until the output drains
            const std::size_t n = std::min(space.size(), left.size());
            std::memcpy(space.data(), left.data(), n);
            session->received(n);
            left = left.subspan(n);
            const std::size_t before = session->pending().size();
            const bool ok = session->serve(server, opt, nullptr, 0);
            checkAnswers(session->pending(), before);
            if (!ok) return 0;  // the connection closes
        }
        const auto pending = session->pending();
        session->sent(pending.size() * (ctl >> 4) / 15);
    }
    return 0;
}
