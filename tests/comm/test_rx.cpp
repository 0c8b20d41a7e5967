// The receivers, fed through the real platform layer on a pseudo-terminal.
#include <gtest/gtest.h>

#include <array>

#include "mbserial.h"
#include "pty.h"
#include "support.h"

using namespace commtest;

namespace {

// The fixture opens only this port, so PlainReads can use kPort + 1 as a port that was never
// opened.
constexpr int kPort = 3;

enum class Framing { Rtu, Ascii };

// Reception state that lives with the caller: the receivers get pointers to it and pick up a
// partial frame where the previous call left it. Assigning {} restores the initializers below, so
// expected goes back to 1000 rather than 0. Each new frame in these tests starts from that state.
struct RxState {
    std::array<uint8_t, 600> buf{};
    // frameLength is passed to the ASCII receivers only. There expected counts characters on the
    // line while frameLength counts bytes of the RTU form.
    int32_t count = 0, expected = 1000, stage = 0, frameLength = 0;
};

class Rx : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, so no receiver runs on a port that
    // did not open.
    void SetUp() override { ASSERT_TRUE(line.open(kPort)); }
    void TearDown() override { line.close(); }
    Pty line;
    RxState s;
};

// WithParamInterface is used rather than TestWithParam because Rx already derives from
// ::testing::Test, and that base must not appear twice.
class RxFramed : public Rx, public ::testing::WithParamInterface<Framing> {
protected:
    bool ascii() const { return GetParam() == Framing::Ascii; }
    // The tables hold RTU frames, CRC included. For ASCII the text is derived from them: a frame
    // of n bytes becomes 2n + 1 characters, as the two CRC bytes give way to one LRC byte and a
    // colon, CR and LF are added. Eight bytes give 17 characters.
    Bytes onLine(const Bytes &frame) const { return ascii() ? bytesOf(asciiOf(frame)) : frame; }

    // Both branches return the RTU length of a complete frame, so tests can compare with
    // frame.size() in either framing.
    int request(char floatFlag = 'N', int16_t floatStart = 0) {
        return ascii()
                   ? MB_ReceiveMBASCIIRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, &s.frameLength,
                                              floatFlag, floatStart)
                   : MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, floatFlag, floatStart);
    }
    // Runs the new_ receiver when current is true and the other one when it is false. The two
    // share a signature in each framing, which lets the conditional pick a plain function pointer.
    int response(bool current, char floatFlag = 'N', int16_t floatStart = 0) {
        auto *a = current ? new_MB_ReceiveMBASCII : MB_ReceiveMBASCII;
        auto *r = current ? new_MB_ReceiveMB : MB_ReceiveMB;
        return ascii() ? a(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, &s.frameLength, floatFlag, floatStart)
                       : r(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, floatFlag, floatStart);
    }
    // Reads count bytes of the buffer. After a complete ASCII frame these are the converted RTU
    // bytes with a CRC, no longer the characters received.
    std::string got() const { return toHex(s.buf.data(), static_cast<size_t>(s.count)); }
};

struct FrameCase {
    const char *name;
    Bytes frame;
    char floatFlag;
    int16_t floatStart;
};

// Complete requests with the float settings they are received under. With the flag 'Y' and start
// 7000, function 6 to register 7000 (1B58) carries four data bytes, while 6999 (1B57) carries two.
// The length therefore depends on the address as well as on the function.
const std::vector<FrameCase> &requests() {
    static const std::vector<FrameCase> all = {
        {"read holding", rtu("01 03 00 00 00 0A"), 'N', 0},
        {"read coils", rtu("11 01 00 13 00 25"), 'N', 0},
        {"write coil", rtu("11 05 00 AC FF 00"), 'N', 0},
        {"write register", rtu("11 06 00 01 00 03"), 'N', 0},
        {"write register below the float range", rtu("11 06 1B 57 00 03"), 'Y', 7000},
        {"write float", rtu("11 06 1B 58 00 03 00 04"), 'Y', 7000},
        {"status", rtu("11 07"), 'N', 0},
        {"diagnostics", rtu("11 08 00 00 A5 37"), 'N', 0},
        {"write coils", rtu("11 0F 00 13 00 0A 02 CD 01"), 'N', 0},
        {"write registers", rtu("11 10 00 01 00 02 04 00 0A 01 02"), 'N', 0},
        {"mask write", rtu("11 16 00 04 00 F2 00 25"), 'N', 0},
        {"read/write", rtu("11 17 00 03 00 06 00 0E 00 01 02 00 FF"), 'N', 0},
        {"counted read", rtu("11 63 00 00 00 01"), 'N', 0},
    };
    return all;
}

// The same idea for answers. Register 7000 appears with the flag 'Y' and with 'N', and only the
// first of these has a four-byte value.
const std::vector<FrameCase> &responses() {
    static const std::vector<FrameCase> all = {
        {"read", rtu("01 03 04 00 01 00 02"), 'N', 0},
        {"read bits", rtu("01 02 01 05"), 'N', 0},
        {"exception", rtu("01 83 02"), 'N', 0},
        {"write echo", rtu("01 10 00 01 00 02"), 'N', 0},
        {"float echo", rtu("01 06 1B 58 00 03 00 04"), 'Y', 7000},
        {"echo below the float range", rtu("01 06 1B 57 00 03"), 'Y', 7000},
        {"float flag off", rtu("01 06 1B 58 00 03"), 'N', 7000},
        {"status answer", rtu("01 07 5A"), 'N', 0},
    };
    return all;
}

}  // namespace

TEST_P(RxFramed, RequestsAllAtOnceAndByteByByte) {
    for (const auto &c : requests()) {
        Bytes line_ = onLine(c.frame);
        // The state is cleared before each frame because a completed frame leaves its count and
        // length behind.
        s = {};
        line.send(line_);
        EXPECT_EQ(request(c.floatFlag, c.floatStart), static_cast<int>(c.frame.size())) << c.name;
        EXPECT_EQ(got(), toHex(c.frame)) << c.name;

        s = {};
        // One call per byte shows that no decision needs more input than has arrived: each proper
        // prefix must give 0, and only the last byte completes the frame.
        for (size_t i = 0; i < line_.size(); ++i) {
            line.send(&line_[i], 1);
            int r = request(c.floatFlag, c.floatStart);
            if (i + 1 < line_.size()) {
                // ASSERT stops here because a frame reported too early would put the remaining
                // bytes out of step with the state.
                ASSERT_EQ(r, 0) << c.name << " after " << i + 1;
            } else {
                EXPECT_EQ(r, static_cast<int>(c.frame.size())) << c.name;
            }
        }
        EXPECT_EQ(got(), toHex(c.frame)) << c.name;
    }
}

TEST_P(RxFramed, ResponsesInPieces) {
    for (const auto &c : responses()) {
        for (bool current : {true, false}) {
            Bytes l = onLine(c.frame);
            // The three calls below share one state; it is cleared only between receivers.
            s = {};
            // Three pieces: 1 byte, 2 bytes, the rest.
            line.send(&l[0], 1);
            EXPECT_EQ(response(current, c.floatFlag, c.floatStart), 0) << c.name;
            // After three bytes RTU has the address, the function and one more byte, whereas ASCII
            // has just the colon and the address. The shortest answer in the table has 5 bytes, so
            // the third piece is not empty.
            line.send(&l[1], 2);
            EXPECT_EQ(response(current, c.floatFlag, c.floatStart), 0) << c.name;
            line.send(&l[3], l.size() - 3);
            EXPECT_EQ(response(current, c.floatFlag, c.floatStart), static_cast<int>(c.frame.size())) << c.name;
            EXPECT_EQ(got(), toHex(c.frame)) << c.name;
        }
    }
}

TEST_P(RxFramed, RejectsUnservedFunction) {
    Bytes f = onLine(rtu("01 09 00 00 00 0A"));
    line.send(f);
    line.send(f);  // more waiting input, discarded with the frame
    // The rejection is -1, distinct from 0 for an incomplete frame, and the count is cleared so
    // that the next call starts afresh.
    EXPECT_EQ(request(), -1);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(MB_DataReady(kPort), 0);
}

TEST_P(RxFramed, OverflowDiscardsEverything) {
    // 250 bytes in hand and 20 more waiting (500 and 100 characters).
    s.count = ascii() ? 500 : 250;
    // Only the count is preset; the buffer still holds zeros. The sums are 270 bytes for RTU and
    // 600 characters for ASCII, and -10 tells this case apart from the -1 of an unserved function.
    line.send(Bytes(ascii() ? 100 : 20, '0'));
    EXPECT_EQ(request(), -10);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(MB_DataReady(kPort), 0);
}

TEST_P(RxFramed, ExtraBytesAfterTheFrameAreDropped) {
    Bytes l = onLine(rtu("01 03 00 00 00 0A"));
    // The tail looks like the start of another request. It arrives in the same read, and must
    // neither lengthen the frame nor remain in the count.
    Bytes tail = ascii() ? bytesOf(":0103") : hex("01 03 00 00");
    l.insert(l.end(), tail.begin(), tail.end());
    line.send(l);
    EXPECT_EQ(request(), 8);
    EXPECT_EQ(s.count, 8);
    EXPECT_EQ(got(), toHex(rtu("01 03 00 00 00 0A")));
}

INSTANTIATE_TEST_SUITE_P(Framings, RxFramed, ::testing::Values(Framing::Rtu, Framing::Ascii),
                         [](const auto &i) { return i.param == Framing::Rtu ? "Rtu" : "Ascii"; });

// ---- RTU-only length rules -------------------------------------------------

TEST_F(Rx, RtuRequestDecisionPoints) {
    // Function 16 seen at exactly 6 bytes waits for the byte count.
    Bytes f = rtu("01 10 00 01 00 02 04 00 0A 01 02");
    // These six bytes end just before the byte count, so the frame length cannot be known yet and
    // stage stays 0.
    line.send(f.data(), 6);
    EXPECT_EQ(MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), 0);
    EXPECT_EQ(s.stage, 0);
    line.send(f.data() + 6, 1);
    EXPECT_EQ(MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), 0);
    // Seven header bytes, four data bytes and two CRC bytes make 13.
    EXPECT_EQ(s.expected, 13);
    line.send(f.data() + 7, f.size() - 7);
    EXPECT_EQ(MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), 13);

    // A status request seen only with 6 bytes in is rejected.
    s = {};
    // The frame itself has 4 bytes and the two added ones make 6 in a single read. In the table
    // above the same function is complete at 4 bytes because nothing follows it.
    Bytes two = rtu("01 07");
    two.insert(two.end(), {0x01, 0x07});
    line.send(two);
    EXPECT_EQ(MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), -1);

    // User functions 40 and 126 are RTU-only request forms.
    struct U {
        Bytes frame;
    } users[] = {{rtu("01 28 00 42 00 00 00 00 00")},
                 {rtu("01 28 00 00 00 00")},
                 {rtu("01 28 05 00 AA BB")},
                 {rtu("01 28 02 42 00 00 00 00 00 00 00")},
                 {rtu("01 7E 04 01 02 03 04")}};
    for (const auto &u : users) {
        s = {};
        line.send(u.frame);
        EXPECT_EQ(MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0),
                  static_cast<int>(u.frame.size()))
            << toHex(u.frame);
    }
}

// For the same frames the two receivers give different lengths: the new_ one returns the whole
// frame, the other returns 5 for each of them.
TEST_F(Rx, RtuResponseUserFunctions) {
    struct U {
        Bytes frame;
        int current, older;
    } cases[] = {
        {rtu("01 7E 04 01 02 03 04"), 9, 5},
        {rtu("01 28 00 00 00 00"), 8, 5},
        {rtu("01 28 05 00 AA BB"), 8, 5},
        {rtu("01 28 02 42 00 00 00 00 00 00 00"), 13, 5},
    };
    for (const auto &c : cases) {
        s = {};
        line.send(c.frame);
        EXPECT_EQ(new_MB_ReceiveMB(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), c.current);
        // Purging between runs keeps bytes that one receiver left unread from becoming the start
        // of the next frame.
        spPurgeDataUnread(kPort);
        s = {};
        line.send(c.frame);
        EXPECT_EQ(MB_ReceiveMB(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), c.older);
        spPurgeDataUnread(kPort);
    }
}

// ---- ASCII-only rules ------------------------------------------------------

int asciiRequest(RxState &s, char floatFlag = 'N', int16_t floatStart = 0) {
    return MB_ReceiveMBASCIIRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, &s.frameLength, floatFlag,
                                    floatStart);
}

TEST_F(Rx, AsciiFraming) {
    struct C {
        const char *name;
        // The LRC makes the byte sum zero modulo 256: 01 + 03 + 0A = 0E, and F2 completes it to
        // 100. For functions 09 and 40 the same F2 does not fit, yet -1 is expected rather than
        // -254, so the function is judged before the LRC.
        std::string text;
        int result;
        const char *frame;  // RTU hex when complete
    } cases[] = {
        {"worked example", ":01030000000AF2\r\n", 8, "01 03 00 00 00 0A C5 CD"},
        {"lower case", ":01030000000af2\r\n", 8, "01 03 00 00 00 0A C5 CD"},
        {"noise before the colon", "\x7f#:01030000000AF2\r\n", 8, "01 03 00 00 00 0A C5 CD"},
        {"wrong LRC", ":01030000000AF3\r\n", -254, nullptr},
        {"function 09", ":01090000000AF2\r\n", -1, nullptr},
        {"function 40 is RTU only", ":01280000000AF2\r\n", -1, nullptr},
        {"no colon", "01030000000AF2\r\n", 0, nullptr},
    };
    for (const auto &c : cases) {
        s = {};
        // The added text is read along with the frame, which is how the input check below shows
        // that it is dropped.
        line.send(bytesOf(c.text + "junk"));
        EXPECT_EQ(asciiRequest(s), c.result) << c.name;
        if (c.frame) {
            EXPECT_EQ(toHex(s.buf.data(), static_cast<size_t>(s.count)), c.frame) << c.name;
        }
        // With result 0 the receiver is still waiting for a colon, so neither the count nor the
        // waiting input is pinned down.
        if (c.result != 0) {
            EXPECT_EQ(s.count, c.result > 0 ? c.result : 0) << c.name;
            EXPECT_EQ(MB_DataReady(kPort), 0) << "input discarded: " << c.name;
        }
        spPurgeDataUnread(kPort);
    }
}

TEST_F(Rx, AsciiDecisionPoints) {
    // Function 23 is decided only once its byte count (characters 21-22) is in.
    std::string t = asciiOf(rtu("11 17 00 03 00 06 00 0E 00 01 02 00 FF"));
    // A colon and 14 digits, that is seven bytes of the frame.
    line.send(bytesOf(t.substr(0, 15)));
    EXPECT_EQ(asciiRequest(s), 0);
    EXPECT_EQ(s.stage, 0);
    line.send(bytesOf(t.substr(15, 7)));
    EXPECT_EQ(asciiRequest(s), 0);
    EXPECT_EQ(s.stage, 0);
    // The previous piece ended on the first digit of the byte count; this one character supplies
    // the second digit and settles the length.
    line.send(bytesOf(t.substr(22, 1)));
    EXPECT_EQ(asciiRequest(s), 0);
    // Fifteen RTU bytes travel as 31 characters, and the two fields hold one number each.
    EXPECT_EQ(s.expected, 31);
    EXPECT_EQ(s.frameLength, 15);
    line.send(bytesOf(t.substr(23)));
    EXPECT_EQ(asciiRequest(s), 15);

    // Function 16 with byte count 04: 27 characters, 13 bytes.
    s = {};
    line.send(bytesOf(asciiOf(rtu("01 10 00 01 00 02 04 00 0A 01 02"))));
    EXPECT_EQ(asciiRequest(s), 13);
    EXPECT_EQ(s.frameLength, 13);

    // The worked response, with the start of another frame read along with it.
    s = {};
    line.send(bytesOf(":01030400010002F5\r\n:01"));
    EXPECT_EQ(new_MB_ReceiveMBASCII(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, &s.frameLength, 'N', 0), 9);
    // The CRC is written out here instead of coming from the rtu helper, so the conversion is
    // checked against fixed bytes.
    EXPECT_EQ(toHex(s.buf.data(), 9), "01 03 04 00 01 00 02 2A 32");
    EXPECT_EQ(s.count, 9);
}

// A frame cut short is given up where the next ':' begins a new one, read in
// the same call or later, before or after the cut frame's length was known.
TEST_F(Rx, AsciiFrameCutShortRestartsAtTheNextColon) {
    const std::string request = ":01030000000AF2\r\n";
    struct Case {
        const char *name;
        // Each string is sent and followed by one receiver call, so the split decides whether the
        // new colon comes in the same read as the cut frame.
        std::vector<std::string> reads;
    } cases[] = {
        {"cut before its length is known, one read", {":0103" + request}},
        {"cut before its length is known, two reads", {":0103", request}},
        {"cut after its length is known", {":01030000", "00" + request}},
        {"cut function 16 header", {":0110000000", request}},
        {"two cuts", {":01", ":0103", request}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        s = {};
        int r = 0;
        for (const auto &piece : c.reads) {
            line.send(bytesOf(piece));
            // Only the result of the last read is kept: the cut pieces matter just for the state
            // they leave behind.
            r = asciiRequest(s);
        }
        EXPECT_EQ(r, 8);
        EXPECT_EQ(toHex(s.buf.data(), 8), "01 03 00 00 00 0A C5 CD");
    }

    // The response receiver alike: a cut answer does not swallow the next.
    s = {};
    // The byte count 04 is already in, which announces 19 characters; the new colon comes as the
    // eighth and must win over that length.
    line.send(bytesOf(":010304"));
    EXPECT_EQ(new_MB_ReceiveMBASCII(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, &s.frameLength, 'N', 0), 0);
    line.send(bytesOf(":01030400010002F5\r\n"));
    EXPECT_EQ(new_MB_ReceiveMBASCII(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, &s.frameLength, 'N', 0), 9);
    EXPECT_EQ(toHex(s.buf.data(), 9), "01 03 04 00 01 00 02 2A 32");
}

TEST_F(Rx, PlainReads) {
    EXPECT_EQ(MB_DataReady(kPort), 0);
    EXPECT_EQ(MB_Comm_Receive(kPort, s.buf.data()), 0);
    line.send(Bytes(300, 0x55));
    EXPECT_EQ(MB_DataReady(kPort), 300);
    // One read takes at most 262 bytes, and the other 38 of the 300 stay queued for a later call.
    EXPECT_EQ(MB_Comm_Receive(kPort, s.buf.data()), 262);
    // The buffer began as zeros and the payload is 55, so a byte written past the limit would
    // show.
    EXPECT_EQ(s.buf[262], 0) << "no byte past the limit";
    EXPECT_EQ(MB_DataReady(kPort), 38);
    // Nothing waiting: the receivers leave their state alone.
    spPurgeDataUnread(kPort);
    // A count of 3 stands for a partly received frame, which a call without new input must not
    // disturb.
    s.count = 3;
    EXPECT_EQ(MB_ReceiveMBRequest(kPort, s.buf.data(), &s.count, &s.expected, &s.stage, 'N', 0), 0);
    EXPECT_EQ(s.count, 3);
    // A closed port reads as nothing waiting.
    EXPECT_EQ(MB_DataReady(kPort + 1), 0);
    EXPECT_EQ(asciiRequest(s), 0);
}
