// The gateway's Modbus TCP framing in-process: one connection's stream, in
// any bursts, served by QMBInternalServer; what is queued to send is always
// a run of whole, well-formed Modbus TCP answers. With access rules built
// from the input, no request the client's rights refuse reaches the server,
// and every write that does is inside the rights address by address.
#include <optional>
#include <string>

#include "access.hpp"
#include "fuzz_session.h"
#include "fuzz_support.h"
#include "mbap.hpp"

namespace {

struct Ctx {
    fz::ServerArgs a;
    MBCounters cnt;
    const gw::Rights *rights = nullptr;
    uint32_t served = 0;
};

uint16_t be16(const uint8_t *p);

// The addresses a database write touches, each checked on its own: an
// oracle apart from the block check the session makes.
void checkWriteInside(const gw::Rights &r, std::span<const uint8_t> pdu) {
    using gw::AccessTable;
    auto each = [&](AccessTable t, uint32_t first, uint32_t count) {
        for (uint32_t a = first; a < first + std::max<uint32_t>(count, 1); ++a)
            FUZZ_CHECK(a <= 65535 && r.covers(gw::AccessKind::Write, t, a, a));
    };
    switch (pdu[0]) {
    case 5:
        each(AccessTable::Coil, be16(&pdu[1]), 1);
        break;
    case 15:
        each(AccessTable::Coil, be16(&pdu[1]), be16(&pdu[3]));
        break;
    case 6:
    case 22:
        each(AccessTable::HoldingRegister, be16(&pdu[1]), 1);
        break;
    case 16:
        each(AccessTable::HoldingRegister, be16(&pdu[1]), be16(&pdu[3]));
        break;
    case 23:
        each(AccessTable::HoldingRegister, be16(&pdu[5]), be16(&pdu[7]));
        break;
    default:
        break;
    }
}

int serveTcp(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength) {
    auto &c = *static_cast<Ctx *>(ctx);
    if (c.rights) {
        const std::span<const uint8_t> pdu{frame + gw::kMbapHeader, static_cast<size_t>(length) - gw::kMbapHeader};
        FUZZ_CHECK(gw::checkRequest(c.rights, frame[6], pdu, false) == 0);
        // Short requests are answered by the host before the server.
        if (!c.rights->all[1]) checkWriteInside(*c.rights, pdu);
    }
    ++c.served;
    return QMBInternalServer(frame, length, response, responseLength, &c.cnt, c.a.floatFlag, c.a.floatStart,
                             c.a.floatOffset, c.a.outputOffset, c.a.bitInOffset, c.a.wordInOffset, c.a.holdingOffset);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// [MODBUS ACCESS] lines built from the input (roles R0-R3, networks in
// 10.0.0.0/24), now and then with a stray token; the rights of one role or
// one peer address of it.
std::shared_ptr<const gw::Rights> rightsFrom(fz::Input &in, std::shared_ptr<const gw::AccessPolicy> &policy) {
    static const char *const kKinds[] = {"read", "write"};
    static const char *const kTables[] = {"coil", "di", "ir", "hr", "route"};
    std::string text = "[MODBUS ACCESS]\n";
    for (int lines = in.u8() % 6; lines > 0; --lines) {
        const uint8_t b = in.u8();
        if (b & 1)
            text += "Network : 10.0.0." + std::to_string(in.u8()) + "/" + std::to_string(24 + in.u8() % 9);
        else
            text += "Role : R" + std::to_string((b >> 2) & 3);
        text += std::string(" ") + kKinds[(b >> 1) & 1];
        for (int ranges = (b >> 4) & 3; ranges > 0; --ranges) {
            const uint8_t t = in.u8() % 5;
            const uint32_t last = t == 4 ? 247 : 65535, first = in.u16() % (last + 1);
            text += std::string(" ") + kTables[t] + " " + std::to_string(first) + "-" +
                    std::to_string(std::min(last, first + in.u8()));
        }
        if (b & 0x40) {
            const auto junk = in.take(in.u8() % 8);
            text += " " + std::string(junk.begin(), junk.end());
        }
        text += "\n";
    }
    gw::ConfigText cfg;
    cfg.setText(text);
    std::vector<gw::Problem> problems;
    policy = gw::AccessPolicy::read(cfg, problems);
    const uint8_t pick = in.u8();
    if (pick & 1) return policy->forPeer(0x0A000000u | in.u8());
    const int role = (pick >> 1) & 7;
    return policy->forRole(role < 4 ? std::optional<std::string>("R" + std::to_string(role)) : std::nullopt);
}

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
    const uint8_t unitByte = in.u8();
    opt.unitId = unitByte % 3;
    std::shared_ptr<const gw::AccessPolicy> policy;
    std::shared_ptr<const gw::Rights> rights;
    if (unitByte >= 3) rights = rightsFrom(in, policy);  // below: the seeds without rules
    ctx.rights = rights.get();
    opt.floatFlag = ctx.a.floatFlag;
    opt.floatStart = ctx.a.floatStart;
    const gw::TcpServe server{serveTcp, &ctx};

    auto session = std::make_unique<gw::TcpSession>();
    session->reset();
    session->setRights(rights);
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
        while (!left.empty() && feed(*session, left)) {
            const std::size_t before = session->pending().size();
            const uint32_t refused = session->refused(), served = ctx.served, requests = session->requests();
            const bool ok = session->serve(server, opt, nullptr, 0);
            checkAnswers(session->pending(), before);
            FUZZ_CHECK(session->refused() - refused + ctx.served - served <= session->requests() - requests);
            if (!rights) FUZZ_CHECK(session->refused() == 0);
            if (!ok) return 0;  // the connection closes
        }
        const auto pending = session->pending();
        session->sent(pending.size() * (ctl >> 4) / 15);
    }
    return 0;
}
