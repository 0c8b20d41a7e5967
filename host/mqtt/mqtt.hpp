// The MQTT client, driven from the gateway's own poll loop: no thread of
// its own, no call that waits. The run loop adds its socket to the poll set,
// hands back what poll saw, and asks when it must be called next.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/loopsource.hpp"
#include "config/mqttcfg.hpp"
#include "state/quality.hpp"

namespace gw {

struct MqttCounters {
    unsigned long connects = 0;
    unsigned long messagesOut = 0;
    unsigned long messagesIn = 0;
    unsigned long rejected = 0;  // set messages refused (bad payload, retained, database)
    unsigned long taken = 0;     // set messages written to the database
    std::string lastError;       // "" while none
    // Store and forward (all 0 without a buffer): changes kept while the
    // broker was away or their publish unacknowledged, kept values
    // delivered later, values dropped (the buffer full, or their point gone
    // at replay), and values kept now.
    unsigned long long buffered = 0, replayed = 0, dropped = 0;
    long long depth = 0;
};

// What the client is doing, for /api/status and /metrics.
enum class MqttState { Off, Resolving, Connecting, Connected, Waiting };

// "off", "resolving", "connecting", "connected", "waiting" (for the retry).
const char *mqttStateName(MqttState s);

struct MqttSnapshot {
    bool on = false;  // a client runs (an [MQTT] section, MQTT built in)
    MqttState state = MqttState::Off;
    std::string broker;  // "host:port", with the address a name resolved to
    bool tls = false;
    std::string bufferFile;  // "" without a buffer
    MqttCounters counters;
    // Successful connections after the first.
    unsigned long reconnects() const { return counters.connects > 0 ? counters.connects - 1 : 0; }
    bool connected() const { return state == MqttState::Connected; }
};

// One line for the console and the settings print; broker: the one
// connected to or tried now ("host:port"), or the list.
std::string mqttStatusLine(const MqttSettings &s, const std::string &broker, const MqttCounters &c, bool connected);

class Mqtt : public LoopSource {
public:
    Mqtt();
    ~Mqtt();
    Mqtt(const Mqtt &) = delete;
    Mqtt &operator=(const Mqtt &) = delete;

    // Sets the client up and starts the first connection attempt; false
    // with a message when the client cannot be made at all.
    bool start(const MqttSettings &s, int64_t nowUs, std::string &err);
    bool on() const;

    // A loop source served before the ports and again after them: before,
    // the connection and what the broker sent (kLoopWrote when a set
    // message changed the database, so that the ports step of the same
    // round carries it to the devices); after, what changed is published
    // (r.dbChanged: the database may have changed since the last time).
    size_t pollRoom() const override { return kPollFds; }
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) override;
    unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &r) override;
    unsigned afterPorts(const LoopRound &r) override;
    int64_t nextDeadlineUs(int64_t nowUs) const override;
    // New settings while running: when the connection's are the same
    // (sameMqttConnection), the points, the payload form, discovery and the
    // scan period change in place, and true. False when the client must be
    // restarted on them (or none runs).
    bool update(const MqttSettings &s);
    // Publishes offline, disconnects and flushes within a short bound.
    void stop();

    std::string statusLine() const;
    // A copy of the state and counters; cheap, from the run loop's thread.
    MqttSnapshot snapshot() const;

    static constexpr size_t kPollFds = 1;

    // The data quality the points' payloads and availability follow (set
    // before start; null: none said).
    void setQuality(const Quality *q) { quality_ = q; }

private:
    const Quality *quality_ = nullptr;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gw
