// Shared pieces of the system benchmarks: the clock, a latency histogram
// and one-line JSON results that scripts/bench reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mbb {

inline int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Latencies in 100 ns buckets below 1 ms, 10 us buckets below 100 ms and
// 1 ms buckets below 10 s: fine where our figures lie, coarse where a peer
// sleeps.
class Histogram {
public:
    static constexpr int kFine = 10000, kMid = 9900, kCoarse = 9900;
    static constexpr int kBuckets = kFine + kMid + kCoarse + 1;

    Histogram() : counts_(kBuckets, 0) {}
    static size_t bucketOf(int64_t ns) {
        if (ns < 0) ns = 0;
        if (ns < 1000000) return static_cast<size_t>(ns / 100);
        if (ns < 100000000) return static_cast<size_t>(kFine + (ns - 1000000) / 10000);
        if (ns < 10000000000LL) return static_cast<size_t>(kFine + kMid + (ns - 100000000) / 1000000);
        return kBuckets - 1;
    }
    static double midUs(size_t b) {
        if (b < kFine) return (static_cast<double>(b) + 0.5) * 0.1;
        if (b < kFine + kMid) return 1000.0 + (static_cast<double>(b - kFine) + 0.5) * 10.0;
        return 100000.0 + (static_cast<double>(b - kFine - kMid) + 0.5) * 1000.0;
    }
    void add(int64_t ns) {
        ++counts_[bucketOf(ns)];
        ++n_;
        maxNs_ = std::max(maxNs_, ns);
    }
    void merge(const Histogram &o) {
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
        n_ += o.n_;
        maxNs_ = std::max(maxNs_, o.maxNs_);
    }
    uint64_t count() const { return n_; }
    int64_t maxNs() const { return maxNs_; }
    // The q-quantile in microseconds (bucket midpoint).
    double quantileUs(double q) const {
        if (n_ == 0) return 0;
        uint64_t want = static_cast<uint64_t>(q * static_cast<double>(n_ - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= want) return std::min(midUs(i), static_cast<double>(maxNs_) / 1000.0);
        }
        return static_cast<double>(maxNs_) / 1000.0;
    }

private:
    std::vector<uint32_t> counts_;
    uint64_t n_ = 0;
    int64_t maxNs_ = 0;
};

inline void printResult(const char *what, double seconds, uint64_t errors, const Histogram &h) {
    std::printf(
        "{\"what\":\"%s\",\"n\":%llu,\"seconds\":%.6f,\"tps\":%.1f,\"errors\":%llu,"
        "\"p50_us\":%.2f,\"p90_us\":%.2f,\"p99_us\":%.2f,\"max_us\":%.1f}\n",
        what, static_cast<unsigned long long>(h.count()), seconds,
        seconds > 0 ? static_cast<double>(h.count()) / seconds : 0.0, static_cast<unsigned long long>(errors),
        h.quantileUs(0.5), h.quantileUs(0.9), h.quantileUs(0.99), static_cast<double>(h.maxNs()) / 1000.0);
    std::fflush(stdout);
}

// Tiny argument reader: --name value pairs.
class Args {
public:
    Args(int argc, char **argv) : argc_(argc), argv_(argv) {}
    const char *get(const char *name, const char *def = nullptr) const {
        for (int i = 1; i + 1 < argc_; ++i)
            if (std::strcmp(argv_[i], name) == 0) return argv_[i + 1];
        return def;
    }
    long num(const char *name, long def) const {
        const char *v = get(name);
        return v ? std::strtol(v, nullptr, 0) : def;
    }
    double real(const char *name, double def) const {
        const char *v = get(name);
        return v ? std::strtod(v, nullptr) : def;
    }
    bool flag(const char *name) const {
        for (int i = 1; i < argc_; ++i)
            if (std::strcmp(argv_[i], name) == 0) return true;
        return false;
    }

private:
    int argc_;
    char **argv_;
};

// Comma-separated list.
inline std::vector<std::string> splitList(const char *s) {
    std::vector<std::string> out;
    if (!s) return out;
    std::string cur;
    for (const char *p = s; *p; ++p) {
        if (*p == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Register contents both servers start from (seeded over the wire).
inline uint16_t seedValue(int reg) { return static_cast<uint16_t>(reg * 7 + 1); }

// A listener on a free loopback port (into port). A bench server that
// cannot listen has nothing to do: it ends here, with the reason.
inline int listenAny(const char *who, int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        std::fprintf(stderr, "%s: listen: %s\n", who, std::strerror(errno));
        std::exit(1);
    }
    port = ntohs(sa.sin_port);
    return fd;
}

// Tells scripts/bench that a server listens and is ready: the line it reads.
inline void announcePort(int port) {
    std::printf("port %d\n", port);
    std::fflush(stdout);
}

// The echo servers' answer to one MBAP request: a reply of the right size
// made from the request header alone (no register access, no checks),
// written into out; returns its length.
inline size_t echoReply(const uint8_t *req, uint8_t *out) {
    std::memcpy(out, req, 8);  // transaction, protocol, unit, function
    uint8_t fc = req[7];
    auto quantity = [&](int at) { return static_cast<int>(req[at] << 8 | req[at + 1]); };
    size_t pdu;
    switch (fc) {
    case 1:
    case 2: {
        int bytes = (quantity(10) + 7) / 8;
        out[8] = static_cast<uint8_t>(bytes);
        std::memset(out + 9, 0, static_cast<size_t>(bytes));
        pdu = 2 + static_cast<size_t>(bytes);
        break;
    }
    case 3:
    case 4:
    case 23: {
        int bytes = 2 * quantity(10);  // FC23: the read quantity is there too
        out[8] = static_cast<uint8_t>(bytes);
        std::memset(out + 9, 0, static_cast<size_t>(bytes));
        pdu = 2 + static_cast<size_t>(bytes);
        break;
    }
    default:  // writes: the address and quantity come back
        std::memcpy(out + 8, req + 8, 4);
        pdu = 5;
        break;
    }
    out[4] = 0;
    out[5] = static_cast<uint8_t>(pdu + 1);
    return 6 + 1 + pdu;
}

// Answers every whole request among the have bytes at in, framed by the MBAP
// length, into out (of outCap bytes, 300 kept free for a reply), and moves
// what is left to the front; the answers' length, or -1 on a length no
// request has.
inline ssize_t echoAnswers(uint8_t *in, size_t &have, uint8_t *out, size_t outCap) {
    size_t at = 0, outLen = 0;
    while (have - at >= 7 && outLen + 300 <= outCap) {
        size_t len = static_cast<size_t>(in[at + 4] << 8 | in[at + 5]);
        if (len < 2 || len > 254) return -1;
        if (have - at < 6 + len) break;
        outLen += echoReply(in + at, out + outLen);
        at += 6 + len;
    }
    std::memmove(in, in + at, have - at);
    have -= at;
    return static_cast<ssize_t>(outLen);
}

}  // namespace mbb
