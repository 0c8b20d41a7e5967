// The payload codec on the code protoc-c generates from sparkplug.proto.
// libprotobuf-c is not linked: the generated code's few calls into it are
// renamed at compile time (sparkplug.cmake) to the functions below, which
// go through a table filled when Sparkplug starts. A gateway without
// Sparkplug never maps the library.
#include <cstring>

#include "base/dynlib.hpp"
#include "mqtt/sparkplug.hpp"
#include "sparkplug.pb-c.h"

namespace gw::spb {

namespace {

// clang-format off
#define MBGW_PROTOBUF_C_CALLS(X) \
    X(message_get_packed_size) \
    X(message_pack) \
    X(message_pack_to_buffer) \
    X(message_unpack) \
    X(message_free_unpacked)
// clang-format on

struct ProtobufCApi {
#define X(name) decltype(&protobuf_c_##name) name = nullptr;
    MBGW_PROTOBUF_C_CALLS(X)
#undef X
};
ProtobufCApi pc;

using PbPayload = Mbgw__Spb__Payload;
using PbMetric = Mbgw__Spb__Payload__Metric;
using PbPropertySet = Mbgw__Spb__Payload__PropertySet;
using PbPropertyValue = Mbgw__Spb__Payload__PropertyValue;

const char *const kQualityKey = "Quality";

// The most bytes a metric takes besides its name and text: its header (tag,
// length) 6, alias, timestamp and a 64-bit value 11 each, datatype 6, the
// flags 2 each, the quality property set under 40; and the payload's own
// fields (timestamp, seq) 11 each. Both with room to spare.
constexpr size_t kMetricRoom = 128, kPayloadRoom = 64;

bool usesInt(DataType t) { return t == DataType::Int16 || t == DataType::Int32 || t == DataType::UInt16; }
bool usesLong(DataType t) { return t == DataType::Int64 || t == DataType::UInt32 || t == DataType::UInt64; }

// The payload's value fields. Int16 and Int32 go in the 32-bit field as
// their two's complement, UInt32 and the 64-bit types in the 64-bit field.
void putValue(PbMetric &m, const Value &v) {
    if (v.isNull) {
        m.has_is_null = m.is_null = 1;
        return;
    }
    if (usesInt(v.type)) {
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
        m.int_value = static_cast<uint32_t>(v.u);
    } else if (usesLong(v.type)) {
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        m.long_value = v.u;
    } else if (v.type == DataType::Float) {
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
        m.float_value = v.f;
    } else if (v.type == DataType::Double) {
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        m.double_value = v.d;
    } else if (v.type == DataType::Boolean) {
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        m.boolean_value = v.b;
    } else {
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        m.string_value = const_cast<char *>(v.s.c_str());
    }
}

// A received value as the metric's own type says, or by the field it
// came in when the type is left out.
bool takeValue(const PbMetric &m, Value &v) {
    if (m.has_is_null && m.is_null) return v.isNull = true;
    switch (m.value_case) {
    case MBGW__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE: {
        v.type = m.has_datatype ? static_cast<DataType>(m.datatype) : DataType::Int32;
        const bool sign = v.type == DataType::Int16 || v.type == DataType::Int32;
        v.u = sign ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m.int_value))) : m.int_value;
        return true;
    }
    case MBGW__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE:
        v.type = m.has_datatype ? static_cast<DataType>(m.datatype) : DataType::UInt64;
        v.u = m.long_value;
        return true;
    case MBGW__SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
        v.type = DataType::Float;
        v.f = m.float_value;
        return true;
    case MBGW__SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
        v.type = DataType::Double;
        v.d = m.double_value;
        return true;
    case MBGW__SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
        v.type = DataType::Boolean;
        v.b = m.boolean_value;
        return true;
    case MBGW__SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE:
        v.type = DataType::String;
        v.s = m.string_value ? m.string_value : "";
        return true;
    default:
        return false;
    }
}

// The pieces of one payload, kept between calls so that a steady stream of
// data messages allocates nothing after the first.
struct Scratch {
    std::vector<PbMetric> metrics;
    std::vector<PbMetric *> pointers;
    std::vector<PbPropertySet> sets;
    std::vector<PbPropertyValue> values;
    std::vector<PbPropertyValue *> valuePointers;
    std::vector<uint8_t> room;
};

}  // namespace

bool builtIn() { return true; }

bool codecLoad(std::string &err) {
    static DynLib lib(MBGATEWAY_PROTOBUF_C_SONAME);
    return lib.load(
        [](DynLib &l) {
#define X(name) l.bind(pc.name, "protobuf_c_" #name);
            MBGW_PROTOBUF_C_CALLS(X)
#undef X
        },
        err);
}

bool encode(uint64_t tsMs, const uint64_t *seq, const MetricOut *in, size_t n, std::vector<uint8_t> &out) {
    if (!pc.message_pack) return false;
    static Scratch w;
    static const PbMetric kMetric = MBGW__SPB__PAYLOAD__METRIC__INIT;
    static const PbPropertySet kSet = MBGW__SPB__PAYLOAD__PROPERTY_SET__INIT;
    static const PbPropertyValue kValue = MBGW__SPB__PAYLOAD__PROPERTY_VALUE__INIT;
    static char *keys[] = {const_cast<char *>(kQualityKey)};
    // Kept from the payload before: every field a metric uses is set below.
    if (w.metrics.size() < n) w.metrics.resize(n, kMetric);
    w.pointers.resize(n);
    size_t withQuality = 0;
    for (size_t i = 0; i < n; ++i) withQuality += in[i].hasQuality;
    w.sets.assign(withQuality, kSet);
    w.values.assign(withQuality, kValue);
    w.valuePointers.resize(withQuality);
    size_t q = 0, bound = kPayloadRoom;
    for (size_t i = 0; i < n; ++i) {
        const MetricOut &src = in[i];
        bound += kMetricRoom + (src.name ? src.name->size() : 0) + src.v->s.size();
        PbMetric &m = w.metrics[i];
        w.pointers[i] = &m;
        m.name = src.name ? const_cast<char *>(src.name->c_str()) : nullptr;
        m.has_alias = src.hasAlias;
        m.alias = src.alias;
        m.has_timestamp = 1;
        m.timestamp = src.tsMs;
        m.has_datatype = 1;
        m.datatype = static_cast<uint32_t>(src.v->type);
        m.has_is_historical = m.is_historical = src.historical;
        m.has_is_transient = m.is_transient = 0;
        m.has_is_null = m.is_null = 0;
        m.properties = nullptr;
        m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE__NOT_SET;
        putValue(m, *src.v);
        if (!src.hasQuality) continue;
        PbPropertyValue &pv = w.values[q];
        pv.has_type = 1;
        pv.type = static_cast<uint32_t>(DataType::Int32);
        pv.value_case = MBGW__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
        pv.int_value = static_cast<uint32_t>(src.quality);
        w.valuePointers[q] = &pv;
        PbPropertySet &set = w.sets[q];
        set.n_keys = set.n_values = 1;
        set.keys = keys;
        set.values = &w.valuePointers[q];
        m.properties = &set;
        ++q;
    }
    PbPayload p = MBGW__SPB__PAYLOAD__INIT;
    p.has_timestamp = 1;
    p.timestamp = tsMs;
    p.n_metrics = n;
    p.metrics = w.pointers.data();
    if (seq) p.has_seq = 1, p.seq = *seq;
    // Packed into room known to be enough: the library's own size pass
    // would walk the whole payload once more before packing it.
    // The room is kept between calls and never cleared: only what is packed
    // is copied out.
    if (w.room.size() < bound) w.room.resize(bound);
    const size_t packed = mbgw__spb__payload__pack(&p, w.room.data());
    out.assign(w.room.data(), w.room.data() + packed);
    return true;
}

bool decode(const void *data, size_t n, PayloadIn &out, std::string &why) {
    out = PayloadIn{};
    if (!pc.message_unpack) return why = "the protobuf library is not loaded", false;
    PbPayload *p = mbgw__spb__payload__unpack(nullptr, n, static_cast<const uint8_t *>(data));
    if (!p) return why = "not a Sparkplug B payload", false;
    out.tsMs = p->timestamp;
    if (p->has_seq) out.hasSeq = true, out.seq = p->seq;
    for (size_t i = 0; i < p->n_metrics; ++i) {
        const PbMetric &m = *p->metrics[i];
        MetricIn &in = out.metrics.emplace_back();
        if (m.name) in.hasName = true, in.name = m.name;
        if (m.has_alias) in.hasAlias = true, in.alias = m.alias;
        in.tsMs = m.timestamp;
        in.historical = m.has_is_historical && m.is_historical;
        in.hasValue = takeValue(m, in.v);
        const PbPropertySet *set = m.properties;
        for (size_t k = 0; set && k < set->n_keys && k < set->n_values; ++k)
            if (std::strcmp(set->keys[k], kQualityKey) == 0 &&
                set->values[k]->value_case == MBGW__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE)
                in.hasQuality = true, in.quality = static_cast<int32_t>(set->values[k]->int_value);
    }
    mbgw__spb__payload__free_unpacked(p, nullptr);
    return true;
}

}  // namespace gw::spb

// The generated code's calls into libprotobuf-c, renamed (sparkplug.cmake).
extern "C" {
size_t protobuf_c_message_get_packed_size(const ProtobufCMessage *m) { return gw::spb::pc.message_get_packed_size(m); }
size_t protobuf_c_message_pack(const ProtobufCMessage *m, uint8_t *out) { return gw::spb::pc.message_pack(m, out); }
size_t protobuf_c_message_pack_to_buffer(const ProtobufCMessage *m, ProtobufCBuffer *b) {
    return gw::spb::pc.message_pack_to_buffer(m, b);
}
ProtobufCMessage *protobuf_c_message_unpack(const ProtobufCMessageDescriptor *d, ProtobufCAllocator *a, size_t n,
                                            const uint8_t *data) {
    return gw::spb::pc.message_unpack(d, a, n, data);
}
void protobuf_c_message_free_unpacked(ProtobufCMessage *m, ProtobufCAllocator *a) {
    gw::spb::pc.message_free_unpacked(m, a);
}
}
