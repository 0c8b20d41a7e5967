// Modbus TCP framing and one connection's pipeline, with a fake server.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "listeners/mbap.hpp"

using namespace gw;
using Bytes = std::vector<uint8_t>;

namespace {

// The default len of -1 gives the true length, PDU plus unit id: a 5-byte PDU has length 6 and
// makes 12 bytes. Another len changes only the header field, not the bytes that follow.
Bytes frame(uint16_t tid, uint8_t unit, Bytes pdu, uint16_t proto = 0, int len = -1) {
    uint16_t l = len < 0 ? static_cast<uint16_t>(pdu.size() + 1) : static_cast<uint16_t>(len);
    Bytes f = {uint8_t(tid >> 8), uint8_t(tid), uint8_t(proto >> 8), uint8_t(proto), uint8_t(l >> 8), uint8_t(l), unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

TEST(Mbap, CheckFrame) {
    struct Case {
        Bytes stream;
        FrameStatus want;
        // The whole frame, with the six bytes that the length field does not count: a 253-byte PDU
        // has length 254 and makes 260. Compared for complete frames only.
        size_t size;
    } cases[] = {
        {{}, FrameStatus::Incomplete, 0},
        {{0, 1, 0, 0, 0}, FrameStatus::Incomplete, 0},
        {frame(1, 1, {3, 0, 0, 0, 2}), FrameStatus::Complete, 12},
        {frame(1, 1, {3, 0, 0, 0}, 0, 6), FrameStatus::Incomplete, 0},  // one byte missing
        {{0, 1, 0, 5}, FrameStatus::Bad, 0},                            // protocol id judged early
        {frame(1, 1, {3}, 0, 0), FrameStatus::Bad, 0},                  // length 0
        {frame(1, 1, {3}, 0, 1), FrameStatus::Bad, 0},                  // unit id only
        {{0, 1, 0, 0, 1, 44}, FrameStatus::Bad, 0},                     // length 300
        {{0, 1, 0, 0, 0, 255}, FrameStatus::Bad, 0},                    // 255: one past the largest PDU
        {frame(1, 1, Bytes(253, 8)), FrameStatus::Complete, 260},       // the largest request
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        FrameInfo f = checkFrame(cases[i].stream);
        EXPECT_EQ(f.status, cases[i].want) << "case " << i;
        if (f.status == FrameStatus::Complete) {
            EXPECT_EQ(f.size, cases[i].size) << "case " << i;
        }
    }
}

TEST(Mbap, PduTooShort) {
    struct Case {
        // Starts at the function code, without header or unit id.
        Bytes pdu;
        char floatFlag;
        bool shortOne;
    } cases[] = {
        {{3, 0, 0, 0, 2}, 'N', false},
        {{3, 0, 0, 0}, 'N', true},
        {{1, 0, 0}, 'N', true},
        {{7}, 'N', false},
        {{8, 0, 0}, 'N', true},  // no room for subfunction and data
        {{8, 0, 0, 0xA5, 0x37}, 'N', false},
        {{17}, 'N', false},  // refused by the server itself
        {{6, 0, 1, 0, 2}, 'N', false},
        {{6, 0x1B, 0x58, 0, 2}, 'Y', true},  // 7000 in float mode: a 4-byte value
        {{6, 0x1B, 0x58, 0, 2, 0, 3}, 'Y', false},
        {{16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, 'N', false},
        {{16, 0, 0, 0, 100, 200, 0, 1}, 'N', true},  // quantity beyond the data sent
        {{16, 0x1B, 0x58, 0, 1, 4, 0, 1}, 'Y', true},
        {{15, 0, 0, 0, 10, 2, 0xFF, 0x03}, 'N', false},
        {{15, 0, 0, 0, 10, 2, 0xFF}, 'N', true},
        {{22, 0, 1, 0, 0xFF, 0}, 'N', true},
        {{23, 0, 0, 0, 1, 0, 5, 0, 2, 4, 0, 1, 0, 2}, 'N', false},
        {{23, 0, 0, 0, 1, 0, 5, 0, 2, 4, 0, 1}, 'N', true},
        {{}, 'N', true},
    };
    // 7000 is the address the float rows use (0x1B58): with flag 'Y' a write there needs four data
    // bytes per value, so two are too few. For function 15, ten coils take two bytes, so 0xFF
    // alone is short.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(pduTooShort(cases[i].pdu, cases[i].floatFlag, 7000), cases[i].shortOne) << "case " << i;
}

// Answers each request with its header, unit, function and a call number,
// and checks that the two bytes after the request are zero; function 17 it
// leaves unanswered, as the server does a short request it does not serve.
struct Fake {
    // Counts answered requests only; function 17 returns before the increment.
    int calls = 0;
    bool sparesClean = true;
    static int serve(void *ctx, uint8_t *f, int32_t len, uint8_t *resp, int32_t *rlen) {
        auto *self = static_cast<Fake *>(ctx);
        // In a batch the next request follows directly: after transaction 1 come the bytes 0, 2 of
        // transaction 2. The second check would see that 2 if the session had not cleared the
        // spare bytes.
        if (f[len] != 0 || f[len + 1] != 0) self->sparesClean = false;
        // Six header bytes and the unit id come first, so the function code is at index 7.
        if (f[7] == 17) {
            *rlen = 0;
            return 0;
        }
        std::memcpy(resp, f, 8);
        resp[8] = static_cast<uint8_t>(++self->calls);
        // Replaces the request's length copied above: unit, function and call number make 3, and
        // with the six bytes before them the answer is 9.
        resp[4] = 0;
        resp[5] = 3;
        *rlen = 9;
        return 1;
    }
};

// server keeps the address of fake, so a copied or moved Pipe would still call into the old one;
// the tests hold it by unique_ptr.
struct Pipe {
    Fake fake;
    TcpSession s;
    ServeOptions opt;
    TcpServe server{Fake::serve, &fake};

    // Stands in for one socket read: the bytes must fit in readSpace(), received() reports how
    // many came, and serve() handles the whole frames among them. False means the connection has
    // to end.
    bool feed(const Bytes &b) {
        auto space = s.readSpace();
        EXPECT_GE(space.size(), b.size());
        std::memcpy(space.data(), b.data(), b.size());
        s.received(b.size());
        return s.serve(server, opt, nullptr, 0);
    }
    // Plays a client that takes all pending output at once; the bytes are copied before sent()
    // gives them up.
    Bytes take() {
        auto p = s.pending();
        Bytes out(p.begin(), p.end());
        s.sent(p.size());
        return out;
    }
};

TEST(TcpSession, PipelinedRequestsAnsweredInOrderInOneBatch) {
    auto session = std::make_unique<Pipe>();
    Bytes batch;
    for (uint16_t t = 1; t <= 5; ++t) {
        Bytes f = frame(t, 1, {3, 0, 0, 0, 1});
        batch.insert(batch.end(), f.begin(), f.end());
    }
    // Split in the middle of the third frame: the rest waits for its bytes.
    Bytes first(batch.begin(), batch.begin() + 30), second(batch.begin() + 30, batch.end());
    ASSERT_TRUE(session->feed(first));
    // 30 bytes are two frames of 12 and 6 bytes of the third.
    EXPECT_EQ(session->fake.calls, 2);
    EXPECT_EQ(session->s.buffered(), 6u);
    ASSERT_TRUE(session->feed(second));
    Bytes out = session->take();
    ASSERT_EQ(out.size(), 45u);
    // In each 9-byte answer, byte 1 is the low half of the transaction id and byte 8 the fake's
    // call number.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i * 9 + 1], i + 1) << "transaction order";
        EXPECT_EQ(out[i * 9 + 8], i + 1) << "call order";
    }
    EXPECT_TRUE(session->fake.sparesClean);
    EXPECT_EQ(session->s.buffered(), 0u);
}

TEST(TcpSession, BadStreamEndsTheConnectionAfterEarlierAnswers) {
    struct Case {
        Bytes bad;
    } cases[] = {
        {frame(2, 1, {3, 0, 0, 0, 1}, 7)},                     // protocol id 7
        {{0, 2, 0, 0, 0, 0}},                                  // length 0
        {{0, 2, 0, 0, 1, 44, 1, 3}},                           // length 300
        {{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},  // garbage
    };
    // A good request goes ahead of the bad bytes in the same read, so feed() must fail and still
    // leave its 9-byte answer to be sent.
    for (const Case &c : cases) {
        auto p = std::make_unique<Pipe>();
        Bytes b = frame(1, 1, {3, 0, 0, 0, 1});
        b.insert(b.end(), c.bad.begin(), c.bad.end());
        EXPECT_FALSE(p->feed(b));
        EXPECT_EQ(p->fake.calls, 1);
        EXPECT_EQ(p->take().size(), 9u);
    }
}

TEST(TcpSession, HostAnswersWrongUnitShortAndUnservedRequests) {
    auto p = std::make_unique<Pipe>();
    p->opt.unitId = 5;
    Bytes b = frame(1, 4, {3, 0, 0, 0, 1});          // another unit
    Bytes c = frame(2, 5, {16, 0, 0, 0, 9, 18, 0});  // 9 registers, 1 byte of data
    Bytes d = frame(3, 5, {3, 0, 0, 0, 1});
    Bytes e = frame(4, 5, {17});  // left unanswered by the server
    for (const Bytes *f : {&c, &d, &e}) b.insert(b.end(), f->begin(), f->end());
    ASSERT_TRUE(p->feed(b));
    Bytes out = p->take();
    ASSERT_EQ(out.size(), 36u);
    // An exception sets the top bit of the function code: 3 becomes 0x83, 16 becomes 0x90 and 17
    // becomes 0x91. The third answer, bytes 18 to 26, is the fake's own, hence its single call,
    // while requests() counts all four.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{0, 1, 0, 0, 0, 3, 4, 0x83, 0x0B}));
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 18), (Bytes{0, 2, 0, 0, 0, 3, 5, 0x90, 0x03}));
    EXPECT_EQ(Bytes(out.begin() + 27, out.end()), (Bytes{0, 4, 0, 0, 0, 3, 5, 0x91, 0x01}));
    EXPECT_EQ(p->fake.calls, 1);
    EXPECT_EQ(p->s.requests(), 4u);
}

TEST(TcpSession, FullOutputPausesReadingUntilSent) {
    auto p = std::make_unique<Pipe>();
    Bytes one = frame(1, 1, {3, 0, 0, 0, 1});
    size_t frames = 0;
    // Nothing is sent: the batch fills, then the reader must pause.
    for (int round = 0; round < 2000 && !p->s.readSpace().empty(); ++round) {
        ASSERT_TRUE(p->feed(one));
        ++frames;
    }
    // The loop's limit of 2000 rounds makes a session that never pauses fail here instead of
    // running on.
    ASSERT_TRUE(p->s.readSpace().empty());
    size_t answered = 0;
    // Each turn empties the output, then calls serve() without new input, so that requests still
    // waiting in the buffer get answered in the room just freed.
    for (int round = 0; round < 50 && answered < frames; ++round) {
        answered += p->take().size() / 9;
        ASSERT_TRUE(p->s.serve(p->server, p->opt, nullptr, 0));
    }
    // Collects what the last serve() produced if the loop ended on its limit.
    answered += p->take().size() / 9;
    EXPECT_EQ(answered, frames);
    EXPECT_EQ(static_cast<size_t>(p->fake.calls), frames);
    EXPECT_FALSE(p->s.readSpace().empty());
}

}  // namespace
