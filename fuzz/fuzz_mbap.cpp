// The gateway's Modbus TCP framing in-process: one connection's stream, in
// any bursts, served by QMBInternalServer; what is queued to send is always
// a run of whole, well-formed Modbus TCP answers. With access rules built
// from the input, no request the client's rights refuse reaches the server,
// and every database bit one changes is a bit the rights let it write.
#include <optional>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "fuzz_session.h"
#include "fuzz_support.h"
#include "listeners/mbap.hpp"
#include "config/slavekeys.hpp"

namespace {

struct Ctx {
    fz::ServerArgs a;
    MBCounters cnt;
    const gw::Rights *rights = nullptr;
    uint32_t served = 0;
};

uint16_t be16(const uint8_t *p);

gw::SlaveKeys keysOf(const fz::ServerArgs &a) {
    return {a.floatFlag, a.floatStart, a.floatOffset, a.outputOffset, a.bitInOffset, a.wordInOffset, a.holdingOffset};
}

// Every database bit the server changed must be one the rights let the
// client write: an oracle apart from the mapping the session checks with,
// since it looks at the table itself.
void checkChangedBitsWritable(const gw::Rights &r, const gw::SlaveKeys &keys, const std::vector<uint16_t> &before) {
    std::vector<uint16_t> after(before.size());
    MB_GetRegs(0, static_cast<int>(after.size()), reinterpret_cast<unsigned char *>(after.data()));
    for (size_t reg = 0; reg < after.size(); ++reg) {
        const unsigned changed = before[reg] ^ after[reg];
        for (unsigned bit = 0; bit < 16; ++bit)
            if (changed >> bit & 1) {
                const auto at = static_cast<uint32_t>(16 * reg + bit);
                FUZZ_CHECK(r.covers(gw::AccessKind::Write, &keys, {at, at}));
            }
    }
}

int serveTcp(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength) {
    auto &c = *static_cast<Ctx *>(ctx);
    const gw::SlaveKeys keys = keysOf(c.a);
    std::vector<uint16_t> before;
    if (c.rights) {
        const std::span<const uint8_t> pdu{frame + gw::kMbapHeader, static_cast<size_t>(length) - gw::kMbapHeader};
        FUZZ_CHECK(gw::checkRequest(c.rights, &keys, pdu) == 0);
        if (!c.rights->all[1]) {
            before.resize(MB_GetMax());
            MB_GetRegs(0, MB_GetMax(), reinterpret_cast<unsigned char *>(before.data()));
        }
    }
    ++c.served;
    const int rc =
        QMBInternalServer(frame, length, response, responseLength, &c.cnt, keys.floatFlag, keys.floatStart,
                          keys.floatOffset, keys.outputOffset, keys.bitInOffset, keys.wordInOffset, keys.holdingOffset);
    if (!before.empty()) checkChangedBitsWritable(*c.rights, keys, before);
    return rc;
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
    const gw::SlaveKeys keys = keysOf(ctx.a);
    opt.keys = &keys;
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
