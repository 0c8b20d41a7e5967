/*
 * Records up to 64 values and the watched slaves' answer times as one row of floats a second, and
 * writes them out as JSON. setup fixes the order of the series, values first and slaves after, and
 * sizes the buffers, so it has to run before sample. That order is shared by row_, the history and
 * the indexes the find methods return, and samplesJson turns such an index back into its series. A
 * value that could not be read is NAN in the row and null in the JSON.
 */
#include "http/trends.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/regvalues.hpp"
#include "config/mqttcfg.hpp"

namespace gw {

namespace {

NamedType namedOf(PointType t) {
    switch (t) {
    case PointType::S16:
        return NamedType::S16;
    case PointType::U32:
        return NamedType::U32;
    case PointType::S32:
        return NamedType::S32;
    case PointType::Float:
        return NamedType::Float;
    default:
        return NamedType::U16;
    }
}

// A text from the configuration as the other answers write it: bytes that
// are not UTF-8 (a Latin-1 unit) become U+FFFD, so the JSON stays valid.
std::string textJson(const std::string &s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON has no NaN or infinity, so a missing sample is written as null.
void appendNumber(std::string &out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char num[32];
    // Seven significant digits are about what a float holds: 1234.56789 gives 1234.568. The clamp
    // keeps a negative return from becoming a huge length.
    int n = std::snprintf(num, sizeof num, "%.7g", v);
    out.append(num, static_cast<size_t>(std::clamp(n, 0, 31)));
}

}  // namespace

void Trends::setup(const Settings &s, SlaveTimes *slaves) {
    values_.clear();
    slaves_.clear();
    leftOut_ = 0;
    // Points are added before names, so past the limit the names give way first; slaves do not
    // count towards it.
    auto add = [this](Series v) {
        if (values_.size() < kMaxValues)
            values_.push_back(std::move(v));
        else
            ++leftOut_;
    };
    for (const MqttPoint &p : s.mqtt.points) {
        if (p.type == PointType::Str) continue;  // text has no trend
        Series v;
        v.kind = Kind::Point;
        v.reg = p.firstRegister();
        v.words = p.words();
        v.name = p.topic;
        v.type = namedOf(p.type);
        v.swap = p.swap;
        v.bit = p.bitInWord();
        v.scale = p.scale;
        add(std::move(v));
    }
    for (const RegisterName &n : s.registerNames) {
        Series v;
        v.reg = n.reg;
        v.words = n.words();
        v.name = n.name;
        v.unit = n.unit;
        v.type = n.type;
        add(std::move(v));
    }
    slaveTimes_ = slaves;
    for (size_t k = 0; slaves && k < slaves->count(); ++k) {
        const SlaveTimes::View sv = slaves->view(k, 0);
        Series v;
        v.kind = Kind::Slave;
        v.port = sv.port;
        v.node = sv.node;
        v.name = "port " + std::to_string(sv.port) + " slave " + std::to_string(sv.node) + " answer time";
        v.unit = "ms";
        slaves_.push_back(std::move(v));
    }
    // hi is one past the last register: a value at 100 and a two-word one at 110 give lo_ 100, hi
    // 112 and a span of 12.
    int hi = 0;
    lo_ = INT32_MAX;
    for (const Series &v : values_) {
        lo_ = std::min(lo_, v.reg);
        hi = std::max(hi, v.reg + v.words);
    }
    span_ = values_.empty() ? 0 : hi - lo_;
    if (values_.empty()) lo_ = 0;
    block_.assign(static_cast<size_t>(span_), 0);
    // Comes before row_, whose size is the series count that the history reports.
    history_.setup(values_.size() + slaves_.size());
    row_.assign(history_.series(), NAN);
}

double Trends::read(const Series &s, const uint16_t *raw) const {
    // A copy, so that reordering the words leaves block_ as read; raw[1] is touched only for
    // two-word values, since block_ may end at raw[0].
    uint16_t regs[2] = {raw[0], s.words == 2 ? raw[1] : uint16_t{0}};
    if (s.words == 2 && s.swap) MB_ReorderRegs(regs, 2, s.swap);
    // A bit point is 0 or 1: type and scale do not apply.
    if (s.bit >= 0) return (regs[0] >> s.bit) & 1;
    double v = 0;
    switch (s.type) {
    case NamedType::U16:
        v = regs[0];
        break;
    case NamedType::S16:
        v = static_cast<int16_t>(regs[0]);
        break;
    case NamedType::U32:
        v = u32FromRegs(regs);
        break;
    case NamedType::S32:
        v = static_cast<int32_t>(u32FromRegs(regs));
        break;
    case NamedType::Float:
        v = floatFromRegs(regs);
        break;
    }
    return v * s.scale;
}

void Trends::sample(int64_t epochUs) {
    if (history_.series() == 0) return;
    // A span too large for one read (values far apart) is read a value at a time.
    const bool whole =
        span_ > 0 && span_ <= 2000 && MB_GetRegs(lo_, span_, reinterpret_cast<unsigned char *>(block_.data())) != 0;
    for (size_t k = 0; k < values_.size(); ++k) {
        const Series &s = values_[k];
        uint16_t one[2] = {};
        const uint16_t *regs = whole ? &block_[static_cast<size_t>(s.reg - lo_)] : one;
        // Also the way on when the block read failed, so a single unreadable register costs its
        // own value and not the whole row.
        if (!whole && !MB_GetRegs(s.reg, s.words, reinterpret_cast<unsigned char *>(one))) {
            row_[k] = NAN;
            continue;
        }
        row_[k] = static_cast<float>(read(s, regs));
    }
    if (slaveTimes_ && !slaves_.empty()) slaveTimes_->takeMeans(&row_[values_.size()]);
    history_.put(epochUs / 1000000, row_.data());
}

// A named register wins over a point on the same register; a point for a single bit never matches,
// as it is not the register's value.
int Trends::findRegister(int reg) const {
    for (size_t k = 0; k < values_.size(); ++k)
        if (values_[k].kind == Kind::Register && values_[k].reg == reg) return static_cast<int>(k);
    // A point on the register is its trend too.
    for (size_t k = 0; k < values_.size(); ++k)
        if (values_[k].reg == reg && values_[k].bit < 0) return static_cast<int>(k);
    return -1;
}

int Trends::findPoint(std::string_view topic) const {
    for (size_t k = 0; k < values_.size(); ++k)
        if (values_[k].kind == Kind::Point && values_[k].name == topic) return static_cast<int>(k);
    return -1;
}

// The index counts on from the values: with 5 of them, the second slave is 6.
int Trends::findSlave(int port, int node) const {
    for (size_t k = 0; k < slaves_.size(); ++k)
        if (slaves_[k].port == port && slaves_[k].node == node) return static_cast<int>(values_.size() + k);
    return -1;
}

void Trends::keyJson(const Series &s, std::string &out) const {
    switch (s.kind) {
    case Kind::Register:
        out += "\"kind\":\"register\",\"register\":" + std::to_string(s.reg);
        break;
    case Kind::Point:
        out += "\"kind\":\"point\",\"point\":" + textJson(s.name) + ",\"register\":" + std::to_string(s.reg);
        break;
    case Kind::Slave:
        out += "\"kind\":\"slave\",\"port\":" + std::to_string(s.port) + ",\"slave\":" + std::to_string(s.node);
        break;
    }
    out += ",\"name\":" + textJson(s.name) + ",\"unit\":" + textJson(s.unit);
}

std::string Trends::listJson() const {
    std::string out = "[";
    auto one = [&](const Series &s) {
        if (out.size() > 1) out += ',';
        out += '{';
        keyJson(s, out);
        out += '}';
    };
    for (const Series &s : values_) one(s);
    for (const Series &s : slaves_) one(s);
    return out + "]";
}

// k has to be an index a find method returned, and not its -1.
std::string Trends::samplesJson(int k, int64_t since) const {
    const size_t at = static_cast<size_t>(k);
    const Series &s = at < values_.size() ? values_[at] : slaves_[at - values_.size()];
    std::string out = "{";
    keyJson(s, out);
    out += ",\"step\":1,\"samples\":[";
    out.reserve(out.size() + 24 * static_cast<size_t>(History::kSeconds));
    bool first = true;
    // Starting at since + 1 keeps the sample the caller already has out: since 100 begins at 101.
    history_.each(at, since + 1, [&](int64_t t, float v) {
        if (!first) out += ',';
        first = false;
        out += '[';
        out += std::to_string(t);
        out += ',';
        appendNumber(out, v);
        out += ']';
    });
    return out + "]}";
}

}  // namespace gw
