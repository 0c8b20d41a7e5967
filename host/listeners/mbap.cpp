/*
 * Cuts a connection's byte stream into Modbus requests, has each one answered and queues the
 * answers for sending. Bytes are received into readSpace, serve takes whole frames off the front,
 * and each goes past the route hook, then the rights check, then the database server. RTU frames
 * are turned into the TCP form first and their answers back in reply, so the steps between know
 * one form. A request the router defers stops serve until deliver brings its answer, which keeps
 * answers in the order of the requests.
 */
#include "listeners/mbap.hpp"

#include <algorithm>
#include <cstring>

#include "config/access.hpp"

namespace gw {

static uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The length field counts what follows the first 6 bytes, unit identifier included: a length of 6
// makes a 12-byte frame.
FrameInfo checkFrame(std::span<const uint8_t> s) {
    // The protocol identifier is judged as soon as its bytes are in, so
    // that a stream that is not Modbus TCP is dropped without waiting.
    if (s.size() >= 4 && be16(&s[2]) != 0) return {FrameStatus::Bad, 0};
    if (s.size() < 6) return {FrameStatus::Incomplete, 0};
    size_t len = be16(&s[4]);
    // At least the unit and the function must be there; the code that reads req[6] and req[7]
    // relies on it.
    if (len < 2 || len > kMaxMbapLength) return {FrameStatus::Bad, 0};
    if (s.size() < 6 + len) return {FrameStatus::Incomplete, 0};
    return {FrameStatus::Complete, 6 + len};
}

bool pduTooShort(std::span<const uint8_t> pdu, char floatFlag, int16_t floatStart) {
    if (pdu.empty()) return true;
    // A word beyond the end reads as 0; the fixed part of need is then already longer than the
    // PDU.
    auto word = [&](size_t i) -> size_t { return pdu.size() >= i + 2 ? be16(&pdu[i]) : 0; };
    auto isFloat = [&](size_t startAt) {
        return floatFlag == 'Y' && pdu.size() >= startAt + 2 && static_cast<int16_t>(be16(&pdu[startAt])) >= floatStart;
    };
    size_t need;
    switch (pdu[0]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 99:
        need = 5;
        break;
    case 6:
        need = isFloat(1) ? 7 : 5;
        break;
    case 15:
        // Ten coils take (10 + 7) / 8 = 2 data bytes, so 8 in all.
        need = 6 + (word(3) + 7) / 8;
        break;
    case 16:
        // Three registers need 6 + 6 = 12 bytes; in the float range each counts 4 bytes, so 18.
        need = 6 + word(3) * (isFloat(1) ? 4 : 2);
        break;
    case 22:
        need = 7;
        break;
    case 23:
        need = 10 + word(7) * (isFloat(5) ? 4 : 2);
        break;
    default:  // 7, and functions the server does not serve
        need = 1;
        break;
    }
    return pdu.size() < need;
}

// Length 3 covers unit, function and code. The high bit marks an exception, so function 3 comes
// back as 0x83.
size_t tcpException(std::span<const uint8_t> req, uint8_t code, std::span<uint8_t, 9> out) {
    std::copy_n(req.begin(), 4, out.begin());
    out[4] = 0;
    out[5] = 3;
    out[6] = req[6];
    out[7] = static_cast<uint8_t>(req[7] | 0x80);
    out[8] = code;
    return 9;
}

bool writesDatabase(uint8_t function) {
    switch (function) {
    case 5:
    case 6:
    case 15:
    case 16:
    case 22:
    case 23:
        return true;
    default:
        return false;
    }
}

std::span<uint8_t> TcpSession::readSpace() {
    // No more is read while a whole request waits for room to answer, so a client that does not
    // take its answers is held back.
    if (hasRequest() && !outRoom()) return {};
    return {in_.data() + inLen_, kInSize - inLen_};
}

// Checks no bounds: serve asks for outRoom() before it takes a request, and takes none while an
// answer is awaited.
void TcpSession::append(std::span<const uint8_t> bytes) {
    std::memcpy(out_.data() + outEnd_, bytes.data(), bytes.size());
    outEnd_ += bytes.size();
}

// Space is reclaimed only once everything is out: after 12 of 30 bytes outBegin_ is 12, and 18
// more put both back to 0.
void TcpSession::sent(size_t n) {
    outBegin_ += std::min(n, outEnd_ - outBegin_);
    if (outBegin_ == outEnd_) outBegin_ = outEnd_ = 0;
}

// The result points into response_ or exc, so it has to be queued before the next request is
// answered.
std::span<const uint8_t> TcpSession::answerTo(std::span<const uint8_t> req, const TcpServe &server,
                                              const ServeOptions &opt, std::span<uint8_t, 9> exc) {
    if (opt.unitId != 0 && req[6] != opt.unitId) return exc.first(tcpException(req, kGatewayTargetFailed, exc));
    if (pduTooShort(req.subspan(7), opt.floatFlag, opt.floatStart))
        return exc.first(tcpException(req, kIllegalValue, exc));
    // The server reads nothing past the request but for the two bytes of
    // room it is promised there: zeros, never a previous request.
    std::memcpy(frame_.data(), req.data(), req.size());
    frame_[req.size()] = 0;
    frame_[req.size() + 1] = 0;
    int32_t rlen = 0;
    int r = server.fn(server.ctx, frame_.data(), static_cast<int32_t>(req.size()), response_.data(), &rlen);
    if (writesDatabase(req[7])) ++writes_;
    if (r == 1 && rlen > 0 && static_cast<size_t>(rlen) <= kMaxTcpFrame + 2)
        return {response_.data(), static_cast<size_t>(rlen)};
    // Left unanswered: a function the server does not serve.
    return exc.first(tcpException(req, kIllegalFunction, exc));
}

void TcpSession::reply(std::span<const uint8_t> answer, const TcpTrace *trace, int conn) {
    uint8_t rtu[kMaxTcpFrame + 2];
    if (framing_ == Framing::Rtu) {
        // As on a line, a broadcast is answered by none.
        if (answer.size() > 6 && answer[6] == 0) return;
        answer = {rtu, tcpToRtu(answer, rtu)};
        if (answer.empty()) return;
    }
    append(answer);
    if (trace) trace->fn(trace->ctx, conn, 'T', answer);
}

void TcpSession::refuse(std::span<const uint8_t> req, const TcpTrace *trace, int conn) {
    uint8_t exc[9];
    reply({exc, tcpException(req, kIllegalFunction, exc)}, trace, conn);
    ++refused_;
}

// Without a deferred request an answer is dropped, so none can be sent twice.
void TcpSession::deliver(std::span<const uint8_t> answer, const TcpTrace *trace, int conn) {
    if (!awaiting_ || answer.size() > kMaxTcpFrame) return;
    if (!answer.empty()) reply(answer, trace, conn);  // a broadcast gone out has none
    awaiting_ = false;
}

bool TcpSession::serve(const TcpServe &server, const ServeOptions &opt, const TcpTrace *trace, int conn,
                       const TcpRouteHook *route) {
    framing_ = opt.framing;
    rtu_ = {opt.floatFlag, opt.floatStart};
    size_t pos = 0;
    bool ok = true;
    while (outRoom() && !awaiting_) {
        std::span<const uint8_t> rest{in_.data() + pos, inLen_ - pos};
        size_t skip = 0;
        FrameInfo f = nextFrame(rest, skip);
        pos += skip;
        if (f.status == FrameStatus::Bad) {
            ok = false;
            break;
        }
        if (f.status == FrameStatus::Incomplete) break;
        std::span<const uint8_t> req = rest.subspan(skip, f.size);
        pos += f.size;
        ++requests_;
        if (trace) trace->fn(trace->ctx, conn, 'R', req);
        if (framing_ == Framing::Rtu) {
            serveRtu(req, server, opt, trace, conn, route);
            continue;
        }
        // The router comes first: what it takes is not checked against rights_ here.
        if (routed(req, trace, conn, route)) continue;
        if (checkRequest(rights_.get(), opt.keys, req.subspan(kMbapHeader)) != 0) {
            refuse(req, trace, conn);  // before anything reaches the database
            continue;
        }
        uint8_t exc[9];
        reply(answerTo(req, server, opt, exc), trace, conn);
    }
    if (pos > 0) {
        // Two 12-byte requests and 5 bytes of a third leave pos at 24; the 5 move to the front for
        // the next read.
        std::memmove(in_.data(), in_.data() + pos, inLen_ - pos);
        inLen_ -= pos;
    }
    if (ok && inLen_ == kInSize && head() == FrameStatus::Incomplete)
        ok = false;  // cannot happen with a valid length; kept as a guard
    return ok;
}

FrameStatus TcpSession::head() const {
    if (framing_ == Framing::Mbap) return checkFrame({in_.data(), inLen_}).status;
    const RtuScan sc = scanRtu({in_.data(), inLen_}, rtu_, outOfStep_);
    return sc.complete && sc.skip == 0 ? FrameStatus::Complete : FrameStatus::Incomplete;
}

FrameInfo TcpSession::nextFrame(std::span<const uint8_t> rest, size_t &skip) {
    if (framing_ == Framing::Mbap) return checkFrame(rest);
    // A line drops what it cannot read and never hangs up: neither does this.
    const RtuScan sc = scanRtu(rest, rtu_, outOfStep_);
    skip = sc.skip;
    // Remembered across calls, since the next scan may see only the bytes after the gap; a whole
    // frame clears it.
    if (sc.skip > 0) outOfStep_ = true;
    if (!sc.complete) return {FrameStatus::Incomplete, 0};
    outOfStep_ = false;
    return {FrameStatus::Complete, sc.size};
}

// True when the router took the request (Modbus TCP form): its answer, if
// any, is given or comes later.
bool TcpSession::routed(std::span<const uint8_t> req, const TcpTrace *trace, int conn, const TcpRouteHook *route) {
    if (!route) return false;
    uint8_t exc[9];
    size_t excLen = 0;
    switch (route->fn(route->ctx, conn, req, std::span<uint8_t, 9>(exc), excLen)) {
    case RouteVerdict::NotRouted:
        return false;
    case RouteVerdict::Deferred:
        // The loop in serve stops on this until deliver clears it.
        awaiting_ = true;
        break;
    case RouteVerdict::Silent:
        break;
    case RouteVerdict::Refused:
        refuse(req, trace, conn);
        break;
    case RouteVerdict::Answered:
        reply({exc, excLen}, trace, conn);
        break;
    }
    return true;
}

void TcpSession::serveRtu(std::span<const uint8_t> rtu, const TcpServe &server, const ServeOptions &opt,
                          const TcpTrace *trace, int conn, const TcpRouteHook *route) {
    uint8_t tcp[6 + kMaxRtuFrame];
    const std::span<const uint8_t> req{tcp, rtuToTcp(rtu, tcp)};
    // Routing precedes the unit check, so requests for other slaves can be routed.
    if (routed(req, trace, conn, route)) return;
    const uint8_t unit = rtu[0];
    // As on a line: another slave's request is not ours.
    if (opt.unitId != 0 && unit != 0 && unit != opt.unitId) return;
    if (checkRequest(rights_.get(), opt.keys, req.subspan(kMbapHeader)) != 0) {
        refuse(req, trace, conn);  // before anything reaches the database
        return;
    }
    ServeOptions any = opt;
    // The unit was judged above. With opt.unitId kept, answerTo would refuse a broadcast to unit 0
    // instead of serving it.
    any.unitId = 0;
    uint8_t exc[9];
    reply(answerTo(req, server, any, exc), trace, conn);
}

}  // namespace gw
