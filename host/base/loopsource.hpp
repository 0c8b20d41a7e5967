// One shape for everything the run loop serves besides the serial ports:
// the listeners, the router, MQTT, HTTP, the console, the demo link and the
// service manager's watchdog. Each round the loop asks every source for the
// descriptors it waits on and when it must be served though none is ready,
// waits once for all of them (ppoll), then hands each its part of what the
// wait saw, in the order the sources were added; the ports are stepped after
// them, and the sources that asked for it are served once more after the
// ports. A round costs three calls a source (four for one served after the
// ports) and no allocation.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gw {

// What the loop tells its sources about the round.
struct LoopRound {
    int64_t nowUs = 0;
    // Somebody acts on database writes (a master with on-change commands,
    // the MQTT client): a descriptor whose only news is such a write may be
    // left out of the wait otherwise.
    bool writesWatched = false;
    // After the ports: the database may have changed since the sources were
    // last served after the ports (a source's or a port's write, a map run).
    bool dbChanged = false;
};

// What serving a source found, as bits.
enum LoopNews : unsigned {
    kLoopNothing = 0,
    kLoopWrote = 1,   // it wrote to the database: masters look again
    kLoopQuit = 2,    // the operator ended the run
    kLoopReload = 4,  // a reload was asked for: it runs between this round and the next
};

class LoopSource {
public:
    // The most descriptors addPollFds ever adds (the wait is sized from it once).
    virtual size_t pollRoom() const = 0;
    // This round's descriptors, at most room of them; returns how many. A
    // descriptor of -1 keeps its place and is skipped by the wait.
    virtual size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) = 0;
    // When it must be served though none of its descriptors is ready
    // (INT64_MAX: never).
    virtual int64_t nextDeadlineUs(int64_t nowUs) const = 0;
    // What the wait saw of the n descriptors it added this round (n may be
    // 0: it is served every round); LoopNews bits.
    virtual unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &r) = 0;
    // Served again after the ports step, for a source added with afterPorts.
    virtual unsigned afterPorts(const LoopRound &) { return kLoopNothing; }

protected:
    ~LoopSource() = default;
};

// The loop's ordered list of sources and where each sits in the wait.
class LoopSources {
public:
    // In the order they are to be served; added once, before the loop runs.
    void add(LoopSource &s, bool afterPorts = false) {
        all_.push_back({&s, 0, 0});
        if (afterPorts) after_.push_back(&s);
    }
    size_t pollRoom() const {
        size_t n = 0;
        for (const Entry &e : all_) n += e.src->pollRoom();
        return n;
    }
    // Every source's descriptors in a row; returns how many.
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) {
        size_t n = 0;
        for (Entry &e : all_) {
            e.at = n;
            e.n = e.src->addPollFds(fds + n, room - n, r);
            n += e.n;
        }
        return n;
    }
    int64_t nextDeadlineUs(int64_t nowUs) const {
        int64_t next = INT64_MAX;
        for (const Entry &e : all_)
            if (const int64_t d = e.src->nextDeadlineUs(nowUs); d < next) next = d;
        return next;
    }
    // fds: where addPollFds wrote. Stops at a source that quit.
    unsigned onPoll(const pollfd *fds, const LoopRound &r) {
        unsigned news = kLoopNothing;
        for (const Entry &e : all_) {
            news |= e.src->onPoll(fds + e.at, e.n, r);
            if (news & kLoopQuit) break;
        }
        return news;
    }
    unsigned afterPorts(const LoopRound &r) {
        unsigned news = kLoopNothing;
        for (LoopSource *s : after_) news |= s->afterPorts(r);
        return news;
    }

private:
    struct Entry {
        LoopSource *src;
        size_t at, n;  // its descriptors in this round's wait
    };
    std::vector<Entry> all_;
    std::vector<LoopSource *> after_;
};

}  // namespace gw
