// The MQTT client, driven from the gateway's own poll loop: no thread of
// its own, no call that waits. The run loop adds its socket to the poll set,
// hands back what poll saw, and asks when it must be called next.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mqttcfg.hpp"

namespace gw {

struct MqttCounters {
    unsigned long connects = 0;
    unsigned long messagesOut = 0;
    unsigned long messagesIn = 0;
    unsigned long rejected = 0;
    std::string lastError;  // "" while none
};

// One line for the console and the settings print.
std::string mqttStatusLine(const MqttSettings &s, const MqttCounters &c, bool connected);

class Mqtt {
public:
    Mqtt();
    ~Mqtt();
    Mqtt(const Mqtt &) = delete;
    Mqtt &operator=(const Mqtt &) = delete;

    // Sets the client up and starts the first connection attempt; false
    // with a message when the client cannot be made at all.
    bool start(const MqttSettings &s, int64_t nowUs, std::string &err);
    bool on() const;

    size_t addPollFds(pollfd *fds, size_t room);
    // dbHint: the database may have changed since the last call. True when
    // a write from the broker changed the database.
    bool onPoll(const pollfd *fds, size_t n, bool dbHint, int64_t nowUs);
    int64_t nextDeadlineUs(int64_t nowUs) const;
    // Publishes offline, disconnects and flushes within a short bound.
    void stop();

    std::string statusLine() const;

    static constexpr size_t kPollFds = 1;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gw
