// Modbus TCP framing for the listener: the 7-byte MBAP header, the checks
// made before a request is served, and one connection's pipeline (requests
// gathered from the stream, answered in order into one batch to send).
// Nothing here touches a socket or the library, so it is tested in-process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/mbcodes.hpp"
#include "listeners/rtuframe.hpp"

namespace gw {

struct Rights;
struct SlaveKeys;

constexpr size_t kMbapHeader = 7;       // transaction, protocol, length, unit
constexpr size_t kMaxMbapLength = 254;  // unit id + the largest PDU (253)
constexpr size_t kMaxTcpFrame = 6 + kMaxMbapLength;

enum class FrameStatus { Incomplete, Complete, Bad };

struct FrameInfo {
    FrameStatus status;
    size_t size;  // whole frame with its header, when Complete
};

// Looks at the start of the stream. Bad: a protocol identifier other than 0
// or a length that cannot be a Modbus request (below 2 or above 254).
FrameInfo checkFrame(std::span<const uint8_t> stream);

// True when the PDU (function code on) is shorter than what the server
// reads for its function: such a request gets exception 3 from the host
// instead of being served with bytes that were never sent.
bool pduTooShort(std::span<const uint8_t> pdu, char floatFlag, int16_t floatStart);

// True for the function codes that change the database (5, 6, 15, 16, 22, 23).
bool writesDatabase(uint8_t function);

// Writes a Modbus TCP exception response for the request into out (9 bytes).
size_t tcpException(std::span<const uint8_t> request, uint8_t code, std::span<uint8_t, 9> out);

// What serves one request: the host's QMBInternalServer call, or a fake.
// frame holds the request and at least 2 spare bytes after it (the server
// may read them), response at least 600 bytes; returns the server's result.
struct TcpServe {
    int (*fn)(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength);
    void *ctx;
};

// Frame trace: dir 'R' for a request taken in, 'T' for a response queued.
struct TcpTrace {
    void (*fn)(void *ctx, int conn, char dir, std::span<const uint8_t> bytes);
    void *ctx;
    void (*connection)(void *ctx, int conn, int fd, bool opened) = nullptr;  // fd: the client's socket
};

// Routed requests: fn decides for each request before the database sees it.
// Answered: exc[0..*excLen) is the answer; Silent: none is sent (a
// broadcast no port took); Deferred: the answer comes later through
// deliver() (an empty one once a broadcast has gone out), and the
// connection's later requests wait for it; NotRouted: the database serves it;
// Refused: routed, but outside the client's rights (exception 1).
enum class RouteVerdict { NotRouted, Answered, Silent, Deferred, Refused };
struct TcpRouteHook {
    RouteVerdict (*fn)(void *ctx, int conn, std::span<const uint8_t> req, std::span<uint8_t, 9> exc, size_t &excLen);
    void *ctx;
};

// How requests and answers are framed on the connection: Modbus TCP, or
// RTU frames (address, PDU, CRC) as over a line.
enum class Framing : uint8_t { Mbap, Rtu };

struct ServeOptions {
    int unitId = 0;  // 0: every unit id
    char floatFlag = 'N';
    int16_t floatStart = 7000;
    Framing framing = Framing::Mbap;
    const SlaveKeys *keys = nullptr;  // the listener's keys now: rights are checked where requests land
};

// One connection's buffers: fixed size, allocated once with the slot.
class TcpSession {
public:
    static constexpr size_t kInSize = 2048;
    static constexpr size_t kOutSize = 8192;

    void reset() {
        awaiting_ = false;
        inLen_ = 0;
        outBegin_ = outEnd_ = 0;
        writes_ = 0;
        requests_ = 0;
        refused_ = 0;
        rights_.reset();
        outOfStep_ = false;
    }

    // What the client may do (access.hpp); null: unrestricted. Set when the
    // connection is taken, and again once a handshake tells its role.
    void setRights(std::shared_ptr<const Rights> rights) { rights_ = std::move(rights); }
    const Rights *rights() const { return rights_.get(); }
    // Requests refused by the rights (answered with exception 1).
    uint32_t refused() const { return refused_; }

    // Where the next recv goes; empty while a complete frame waits for room
    // in the output batch (the reader then pauses).
    std::span<uint8_t> readSpace();
    void received(size_t n) { inLen_ += n; }

    // Serves every complete request in order into the output batch while
    // it has room; every request gets an answer (one the server leaves
    // unanswered, for a function it does not serve, gets exception 1: over
    // TCP no silence on the line tells the client to give up). False when
    // the stream is malformed and the connection must close.
    bool serve(const TcpServe &server, const ServeOptions &opt, const TcpTrace *trace, int conn,
               const TcpRouteHook *route = nullptr);
    // The answer to the routed request the connection waits for (empty:
    // none to send, the connection goes on).
    void deliver(std::span<const uint8_t> answer, const TcpTrace *trace, int conn);
    bool awaiting() const { return awaiting_; }

    std::span<const uint8_t> pending() const { return {out_.data() + outBegin_, outEnd_ - outBegin_}; }
    void sent(size_t n);
    bool hasPending() const { return outEnd_ > outBegin_; }
    size_t buffered() const { return inLen_; }
    // A complete request waits at the head of the input (for room to answer).
    bool hasRequest() const { return !awaiting_ && head() == FrameStatus::Complete; }
    // A request has begun and waits for the rest of its bytes. RTU bytes
    // left while out of step are not one: a line would have dropped them at
    // the next silence, so the idle timeout applies to them instead.
    bool partial() const { return inLen_ > 0 && !outOfStep_ && head() == FrameStatus::Incomplete; }
    // Requests taken from the stream, and those whose function writes to
    // the database.
    uint32_t requests() const { return requests_; }
    uint32_t writes() const { return writes_; }

private:
    FrameStatus head() const;
    // The next request of the stream; RTU bytes that are none are counted
    // in skip (the caller drops them).
    FrameInfo nextFrame(std::span<const uint8_t> rest, size_t &skip);
    // An RTU request in step: served (in Modbus TCP form) and answered with
    // address, PDU and CRC, unless it is for another slave or a broadcast.
    // Routed requests go through route (as in Modbus TCP form), their
    // answers back in RTU form.
    void serveRtu(std::span<const uint8_t> rtu, const TcpServe &server, const ServeOptions &opt, const TcpTrace *trace,
                  int conn, const TcpRouteHook *route);
    bool routed(std::span<const uint8_t> req, const TcpTrace *trace, int conn, const TcpRouteHook *route);
    bool outRoom() const { return kOutSize - outEnd_ >= kMaxTcpFrame + 8; }
    void append(std::span<const uint8_t> bytes);
    // An answer in Modbus TCP form, to the output in the connection's framing.
    void reply(std::span<const uint8_t> answer, const TcpTrace *trace, int conn);
    void refuse(std::span<const uint8_t> req, const TcpTrace *trace, int conn);
    std::span<const uint8_t> answerTo(std::span<const uint8_t> req, const TcpServe &server, const ServeOptions &opt,
                                      std::span<uint8_t, 9> exc);

    std::array<uint8_t, kInSize> in_{};
    std::array<uint8_t, kOutSize> out_{};
    std::array<uint8_t, 600> frame_{};  // the request, as the server overwrites it
    std::array<uint8_t, 600> response_{};
    size_t inLen_ = 0;
    size_t outBegin_ = 0, outEnd_ = 0;
    uint32_t writes_ = 0;
    uint32_t requests_ = 0;
    uint32_t refused_ = 0;
    std::shared_ptr<const Rights> rights_;
    bool awaiting_ = false;  // a routed request's answer is still to come
    Framing framing_ = Framing::Mbap;
    RtuRules rtu_{};
    bool outOfStep_ = false;  // RTU: bytes were dropped since the last good frame
};

}  // namespace gw
