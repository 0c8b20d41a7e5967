// Built without MBGATEWAY_SPARKPLUG: no codec. The settings reader refuses
// "Payload : sparkplug" in such a build.
#include "mqtt/sparkplug.hpp"

namespace gw::spb {

bool builtIn() { return false; }
bool codecLoad(std::string &err) {
    err = "this mbgateway is built without Sparkplug B (protobuf-c)";
    return false;
}
bool encode(uint64_t, const uint64_t *, const MetricOut *, size_t, std::vector<uint8_t> &) { return false; }
bool decode(const void *, size_t, PayloadIn &, std::string &why) {
    why = "this mbgateway is built without Sparkplug B";
    return false;
}

}  // namespace gw::spb
