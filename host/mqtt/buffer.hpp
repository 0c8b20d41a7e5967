// The MQTT client's store and forward: every change of a point while the
// broker is away (or while its publish is not acknowledged) is kept in a
// file, with the time of the change, until it has been delivered.
//
// The file is SQLite in WAL mode. Values are appended in memory by the run
// loop and written by a thread of the buffer's own, one transaction per sync
// interval: the run loop never waits for the disk, and a power cut loses at
// most the last interval, never the file. Values are numbered in order
// (seq); what is kept is always one run of numbers, firstSeq() to endSeq(),
// since only the oldest are ever removed (delivered or dropped when full).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/mqttcfg.hpp"

namespace gw {

struct BufferedValue {
    int64_t seq = 0;
    int64_t unixMs = 0;  // when the change was seen
    std::string key;     // the point's identity when it was kept (MqttBuffer's caller decides)
    uint16_t regs[kMaxTextRegisters] = {};
    int words = 0;
};

struct BufferCounters {
    unsigned long long buffered = 0;  // values appended since the client started
    unsigned long long dropped = 0;   // the oldest, dropped because the buffer was full
    long long depth = 0;              // values kept now, delivered or not yet written included
};

class MqttBuffer {
public:
    MqttBuffer();
    ~MqttBuffer();  // closes
    MqttBuffer(const MqttBuffer &) = delete;
    MqttBuffer &operator=(const MqttBuffer &) = delete;

    // Opens or makes the file (SQLite is loaded here, the first time) and
    // starts its writer. maxValues: the most values kept; syncS: seconds
    // between transactions. False with one line in err.
    bool open(const std::string &path, int64_t maxValues, int syncS, std::string &err);
    bool isOpen() const;

    // One change; the oldest value is dropped when maxValues are kept.
    void append(std::string_view pointKey, int64_t unixMs, const uint16_t *regs, int words);
    // Values already written to the file with seq >= fromSeq, oldest
    // first, at most max; appended to out. Returns how many.
    size_t read(int64_t fromSeq, size_t max, std::vector<BufferedValue> &out);
    // Everything before seq is delivered: removed at the next sync.
    void releaseBefore(int64_t seq);

    int64_t firstSeq() const;  // the oldest value kept
    int64_t endSeq() const;    // one past the newest
    // Values before this seq are in the file (read() sees them).
    int64_t writtenSeq() const;
    BufferCounters counters() const;
    // True once per episode of drops: the caller logs it.
    bool droppingNews();

    // Writes what is pending and stops the writer.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gw
