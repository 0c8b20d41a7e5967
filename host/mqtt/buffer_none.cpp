// Built without MBGATEWAY_SQLITE: a buffer that never opens. The settings
// reader refuses a Buffer File in such a build; this says why if one comes.
#include "mqtt/buffer.hpp"

namespace gw {

struct MqttBuffer::Impl {};

MqttBuffer::MqttBuffer() = default;
MqttBuffer::~MqttBuffer() = default;
bool MqttBuffer::open(const std::string &, int64_t, int, std::string &err) {
    err = "this mbgateway is built without SQLite (the MQTT buffer)";
    return false;
}
bool MqttBuffer::isOpen() const { return false; }
void MqttBuffer::append(std::string_view, int64_t, const uint16_t *, int) {}
size_t MqttBuffer::read(int64_t, size_t, std::vector<BufferedValue> &) { return 0; }
void MqttBuffer::releaseBefore(int64_t) {}
int64_t MqttBuffer::firstSeq() const { return 0; }
int64_t MqttBuffer::endSeq() const { return 0; }
int64_t MqttBuffer::writtenSeq() const { return 0; }
BufferCounters MqttBuffer::counters() const { return {}; }
bool MqttBuffer::droppingNews() { return false; }
void MqttBuffer::close() {}

}  // namespace gw
