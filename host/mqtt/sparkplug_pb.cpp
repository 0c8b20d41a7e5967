// The payload codec: payloads read by the code protoc-c generates from
// sparkplug.proto, written by encode below. libprotobuf-c is not linked: the generated code's few calls into it are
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

const char *const kQualityKey = "Quality";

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

// The wire bytes of a payload, written here rather than by protobuf-c's
// packer: its walk over every field descriptor of every metric, and the
// library's own structures filled for it first, were most of what a data
// message cost. The bytes are those protobuf-c packs from the same fields:
// each present field in the order of its number, varints at their shortest
// (sparkplug_test compares the two).
namespace {

// The most bytes a metric takes besides its name and text: its header (tag,
// length) 6, alias, timestamp and a 64-bit value 11 each, datatype 6, the
// flags 2 each, the quality property set under 40; and the payload's own
// fields (timestamp, seq) 11 each. Both with room to spare.
constexpr size_t kMetricRoom = 128, kPayloadRoom = 64;

enum Wire : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Every field number here is below 16: a tag is one byte.
constexpr uint8_t tag(unsigned field, Wire w) { return static_cast<uint8_t>(field << 3 | w); }

size_t varintSize(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

uint8_t *varint(uint8_t *p, uint64_t v) {
    for (; v >= 0x80; v >>= 7) *p++ = static_cast<uint8_t>(v | 0x80);
    *p++ = static_cast<uint8_t>(v);
    return p;
}

uint8_t *fixed(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8) *p++ = static_cast<uint8_t>(v);
    return p;
}

// The metrics of one scan share its time: its varint is worked out once.
struct TimeBytes {
    uint64_t v = UINT64_MAX;
    uint8_t bytes[10] = {};
    size_t n = 0;
};

uint8_t *timeVarint(uint8_t *p, uint64_t ts, TimeBytes &t) {
    if (ts != t.v) t.v = ts, t.n = static_cast<size_t>(varint(t.bytes, ts) - t.bytes);
    std::memcpy(p, t.bytes, sizeof t.bytes);  // whole: within the metric's room
    return p + t.n;
}

uint8_t *text(uint8_t *p, unsigned field, const char *s, size_t n) {
    *p++ = tag(field, kBytes);
    p = varint(p, n);
    std::memcpy(p, s, n);
    return p + n;
}

// The property set {keys: ["Quality"], values: [{type: Int32, int_value: q}]}.
uint8_t *quality(uint8_t *p, int32_t q) {
    const size_t value = 2 + 1 + varintSize(static_cast<uint32_t>(q));
    const size_t key = std::strlen(kQualityKey);
    *p++ = tag(9, kBytes);
    p = varint(p, 2 + key + 2 + value);
    p = text(p, 1, kQualityKey, key);
    *p++ = tag(2, kBytes);
    p = varint(p, value);
    *p++ = tag(1, kVarint);
    p = varint(p, static_cast<uint32_t>(DataType::Int32));
    *p++ = tag(3, kVarint);
    return varint(p, static_cast<uint32_t>(q));
}

bool usesInt(DataType t) { return t == DataType::Int16 || t == DataType::Int32 || t == DataType::UInt16; }
bool usesLong(DataType t) { return t == DataType::Int64 || t == DataType::UInt32 || t == DataType::UInt64; }

// The metric's fields; the value's field by its type: Int16 and Int32 in the
// 32-bit field as their two's complement, UInt32 and the 64-bit types in the
// 64-bit field.
uint8_t *metric(uint8_t *p, const MetricOut &m, TimeBytes &t) {
    const Value &v = *m.v;
    if (m.name) p = text(p, 1, m.name->data(), m.name->size());
    if (m.hasAlias) *p++ = tag(2, kVarint), p = varint(p, m.alias);
    *p++ = tag(3, kVarint);
    p = timeVarint(p, m.tsMs, t);
    *p++ = tag(4, kVarint);
    p = varint(p, static_cast<uint32_t>(v.type));
    if (m.historical) *p++ = tag(5, kVarint), *p++ = 1;
    if (v.isNull) *p++ = tag(7, kVarint), *p++ = 1;
    if (m.hasQuality) p = quality(p, m.quality);
    if (v.isNull) return p;
    if (usesInt(v.type)) {
        *p++ = tag(10, kVarint);
        return varint(p, static_cast<uint32_t>(v.u));
    }
    if (usesLong(v.type)) {
        *p++ = tag(11, kVarint);
        return varint(p, v.u);
    }
    switch (v.type) {
    case DataType::Float: {
        uint32_t bits;
        std::memcpy(&bits, &v.f, 4);
        *p++ = tag(12, kFixed32);
        return fixed(p, bits, 4);
    }
    case DataType::Double: {
        uint64_t bits;
        std::memcpy(&bits, &v.d, 8);
        *p++ = tag(13, kFixed64);
        return fixed(p, bits, 8);
    }
    case DataType::Boolean:
        *p++ = tag(14, kVarint);
        *p++ = v.b ? 1 : 0;
        return p;
    default:
        return text(p, 15, v.s.data(), v.s.size());
    }
}

}  // namespace

bool encode(uint64_t tsMs, const uint64_t *seq, const MetricOut *in, size_t n, std::vector<uint8_t> &out) {
    // Kept between calls and never cleared: only what is written is copied out.
    static std::vector<uint8_t> room;
    size_t bound = kPayloadRoom;
    for (size_t i = 0; i < n; ++i) bound += kMetricRoom + (in[i].name ? in[i].name->size() : 0) + in[i].v->s.size();
    if (room.size() < bound) room.resize(bound);
    uint8_t *p = room.data();
    TimeBytes t;
    *p++ = tag(1, kVarint);
    p = varint(p, tsMs);
    for (size_t i = 0; i < n; ++i) {
        // A byte kept for the length, which is mostly under 128; a longer
        // one moves the metric up.
        *p++ = tag(2, kBytes);
        uint8_t *body = p + 1;
        const size_t len = static_cast<size_t>(metric(body, in[i], t) - body);
        const size_t head = varintSize(len);
        if (head > 1) std::memmove(body + head - 1, body, len);
        p = varint(p, len) + len;
    }
    if (seq) *p++ = tag(3, kVarint), p = varint(p, *seq);
    out.assign(room.data(), p);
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
