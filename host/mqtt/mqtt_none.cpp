// Built without MBGATEWAY_MQTT: a client that is never on. The settings
// reader says so when a configuration asks for MQTT.
#include "mqtt/mqtt.hpp"

namespace gw {

struct Mqtt::Impl {};

Mqtt::Mqtt() = default;
Mqtt::~Mqtt() = default;
bool Mqtt::start(const MqttSettings &, int64_t, std::string &err) {
    err = "this mbgateway is built without MQTT";
    return false;
}
bool Mqtt::on() const { return false; }
size_t Mqtt::addPollFds(pollfd *, size_t, const LoopRound &) { return 0; }
unsigned Mqtt::onPoll(const pollfd *, size_t, const LoopRound &) { return kLoopNothing; }
unsigned Mqtt::afterPorts(const LoopRound &) { return kLoopNothing; }
int64_t Mqtt::nextDeadlineUs(int64_t) const { return INT64_MAX; }
bool Mqtt::update(const MqttSettings &) { return false; }
void Mqtt::stop() {}
std::string Mqtt::statusLine() const { return {}; }
MqttSnapshot Mqtt::snapshot() const { return {}; }
const char *mqttStateName(MqttState) { return "off"; }
std::string mqttStatusLine(const MqttSettings &, const std::string &, const MqttCounters &, bool) { return {}; }

}  // namespace gw
