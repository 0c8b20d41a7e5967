/*
 * Follows the outcome of a master port's commands and turns it into a quality for the data they
 * store. The run loop takes mark() before an engine step and calls observe() after it; the
 * difference moves the command and its slave between states through good(), stale() and
 * deviceDown(). configure() must come first: it lays out the commands and the owner tables, which
 * link a register or bit to the command that stores it. publish() and fillMap() copy the result
 * into the StaleMap, whose atomic words other threads query through refuses(). The of...() queries
 * go back from an address to its owning command.
 */
#include "state/quality.hpp"

#include <algorithm>

namespace gw {
namespace {

// Owner ids are built as port index * kSlots + slot + 1 in 16 bits, with 0 for no owner, so the
// highest id in use has to stay below 65536.
constexpr int kSlots = MB_MAX_CMDS;

// Codes 1 to 252 mean the slave itself answered with an exception; zero, negative and higher codes
// do not count as an answer. observe() decides by this whether the slave is down.
bool isException(int16_t code) { return code >= 1 && code <= 252; }

// High byte first, as Modbus sends it: 0x01 0x2C gives 300.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The database block a read command stores: registers, or bits of the bit
// table; false for the commands that store nothing.
bool readBlock(const MBPort &p, const MBCmd &c, int &first, int &count, bool &bits) {
    // On a false return first and count stay as they were, so callers test the result before they
    // use them.
    bits = false;
    switch (c.func) {
    case 1:
    case 2:
        bits = true;
        first = c.dbAddr;
        count = c.count;
        return true;
    case 3:
    case 4: {
        // From floatStart on, a value fills two registers: a count of 10 stores 20 registers.
        const bool floats = p.floatFlag != 'N' && int{c.slaveAddr} >= int{p.floatStart};
        first = c.dbAddr;
        count = floats ? 2 * c.count : c.count;
        return true;
    }
    case 7:  // one byte of the table: the register that holds it
        // dbAddr counts bytes here and a register holds two, so byte 11 lies in register 5.
        first = c.dbAddr / 2;
        count = 1;
        return true;
    default:
        return false;
    }
}

// Decides what survives a reload: configure() carries the old state over to a slot whose command
// compares equal here.
bool sameCmd(const MBCmd &a, const MBCmd &b) {
    return a.enable == b.enable && a.dbAddr == b.dbAddr && a.node == b.node && a.func == b.func &&
           a.slaveAddr == b.slaveAddr && a.count == b.count && a.swapCode == b.swapCode;
}

// Which of two states a range reports: stale before never read before good.
int rank(BlockState s) { return s == BlockState::Stale ? 2 : s == BlockState::Never ? 1 : 0; }

}  // namespace

const char *blockStateName(BlockState s) {
    switch (s) {
    case BlockState::Good:
        return "good";
    case BlockState::Stale:
        return "stale";
    default:
        return "never_read";
    }
}

// ---- StaleMap ---------------------------------------------------------------

void StaleMap::size(int registers) {
    // An unchanged size keeps the arrays where they are, because workers may be reading through
    // these pointers. A negative size counts as 0.
    if (regs_ && nRegs_ == static_cast<size_t>(std::max(registers, 0))) return;
    nRegs_ = static_cast<size_t>(std::max(registers, 0));
    // Rounded up to whole words: 100 registers take two. The new words start at zero, so nothing
    // is marked yet.
    regs_ = std::make_unique<std::atomic<uint64_t>[]>((nRegs_ + 63) / 64);
    bits_ = std::make_unique<std::atomic<uint64_t>[]>(kBits / 64);
}

void StaleMap::mark(std::atomic<uint64_t> *words, size_t bits, int first, int count, bool on) {
    for (int k = 0; k < count; ++k) {
        // Positions wrap at 65536, and those past a shorter table are skipped. Position 130 is bit
        // 2 of word 2; the atomic or/and leaves the other bits of that word alone.
        const size_t at = static_cast<size_t>(first + k) % kBits;
        if (at >= bits) continue;
        const uint64_t m = uint64_t{1} << (at % 64);
        // Release: a worker that sees a block good again also sees the
        // values stored before it was marked so.
        if (on)
            words[at / 64].fetch_or(m, std::memory_order_release);
        else
            words[at / 64].fetch_and(~m, std::memory_order_release);
    }
}

// Word by word; a range that runs past the end wraps to 0, as bit numbers do
// (a register range past the table is refused by the server anyway).
bool StaleMap::any(const std::atomic<uint64_t> *words, size_t bits, int first, int count) {
    // A map without words, an empty range or a negative start touches nothing, so the read is not
    // refused.
    if (!words || count <= 0 || first < 0) return false;
    size_t at = static_cast<size_t>(first) % kBits, left = static_cast<size_t>(count);
    while (left > 0 && at < bits) {
        // n is what can be tested in one word: limited by the range, the end of the word and the
        // end of the table. Start 60 with count 10 tests 4 bits of word 0, then 6 of word 1.
        const size_t shift = at % 64, n = std::min({left, 64 - shift, bits - at});
        // A full word needs its own case, since shifting a 64-bit value by 64 is undefined.
        const uint64_t m = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << shift;
        // Acquire pairs with the release stores in mark() and replace().
        if (words[at / 64].load(std::memory_order_acquire) & m) return true;
        at += n;
        left -= n;
        if (at == kBits) at = 0;
    }
    return false;
}

// Words the vectors do not reach are cleared. The stores are atomic one word at a time, so a
// worker reading meanwhile can meet new words beside old ones.
void StaleMap::replace(const std::vector<uint64_t> &regs, const std::vector<uint64_t> &bits) {
    for (size_t w = 0; w < (nRegs_ + 63) / 64; ++w)
        regs_[w].store(w < regs.size() ? regs[w] : 0, std::memory_order_release);
    for (size_t w = 0; w < kBits / 64; ++w) bits_[w].store(w < bits.size() ? bits[w] : 0, std::memory_order_release);
}

void StaleMap::setRegisters(int first, int count, bool stale) { mark(regs_.get(), nRegs_, first, count, stale); }
void StaleMap::setBits(int first, int count, bool stale) { mark(bits_.get(), kBits, first, count, stale); }

// Registers hold bits and bits lie in registers: either view of a block
// that is not good refuses the read.
// The bit table lies in registers 0 to 4095: registers past them hold no
// bits, and a bit range that wraps past 65535 goes on in register 0.
bool StaleMap::anyRegister(int first, int count) const {
    if (any(regs_.get(), nRegs_, first, count)) return true;
    constexpr int kBitRegisters = static_cast<int>(kBits / 16);
    // Cutting the count at register 4096 keeps the bit range from wrapping to bit 0: register 4090
    // with count 10 tests 6 registers, bits 65440 to 65535.
    return first < kBitRegisters && any(bits_.get(), kBits, 16 * first, 16 * std::min(count, kBitRegisters - first));
}

bool StaleMap::anyBit(int first, int count) const {
    // The count test matters for anyHoldingBits(): with first 33 and count 0 it would still look
    // at register 2.
    return count > 0 && (any(bits_.get(), kBits, first, count) || anyHoldingBits(first, count));
}

bool StaleMap::anyHoldingBits(int first, int count) const {
    const int tail = first + count - static_cast<int>(kBits);
    // A range past bit 65535 is split in two: 65530 with count 10 becomes 6 bits from 65530 and 4
    // from 0, so registers 4095 and 0 are tested.
    if (tail > 0) return anyHoldingBits(first, count - tail) || anyHoldingBits(0, tail);
    // Partly covered registers count too: bits 30 to 33 lie in registers 1 and 2.
    const int lo = first / 16, hi = (first + count - 1) / 16;
    return any(regs_.get(), nRegs_, lo, hi - lo + 1);
}

bool StaleMap::refuses(const SlaveKeys &k, const uint8_t *f, int32_t length) const {
    // Start and quantity end at byte 6; a shorter frame cannot be judged here and is not refused.
    if (!enabled() || length < 6) return false;
    const uint16_t start = be16(f + 2), qty = be16(f + 4);
    auto holding = [&] {
        // Float addresses count values, not registers. With floatStart 7000 and floatOffset 2000,
        // a read of 4 from 7003 covers 8 registers from 2006. The cast makes starts above 32767
        // negative, below any floatStart of 0 or more.
        if (k.floatFlag == 'Y' && static_cast<int16_t>(start) >= k.floatStart)
            return anyRegister(static_cast<uint16_t>(k.floatOffset + 2 * (start - k.floatStart)), 2 * qty);
        return anyRegister(static_cast<uint16_t>(start + k.holdingOffset), qty);
    };
    switch (f[1]) {
    case 1:
        // The offset is in registers, hence 16 bits for one: offset 10 and start 5 give bit 165.
        // The cast wraps the sum at 65536.
        return anyBit(static_cast<uint16_t>(start + 16 * k.outputOffset), qty);
    case 2:
        return anyBit(static_cast<uint16_t>(start + 16 * k.bitInOffset), qty);
    case 3:
    case 23:  // its read block; refused before its write, so without effect
    case 99:
        return holding();
    case 4:
        return anyRegister(static_cast<uint16_t>(start + k.wordInOffset), qty);
    default:
        return false;
    }
}

// ---- Quality ----------------------------------------------------------------

void Quality::configure(std::span<const MBPort> records, std::span<const int> numbers,
                        std::span<const PortQualityKeys> keys, int registers, int64_t nowUs) {
    // The previous ports live on in this local until the end, so that state can be matched by port
    // number even when the ports changed their order.
    std::vector<Port> before = std::move(ports_);
    ports_.assign(records.size(), Port{});
    regOwner_.assign(static_cast<size_t>(std::max(registers, 0)), 0);
    bitOwner_.assign(65536, 0);
    map_.size(registers);
    bool anyException = false;
    for (size_t i = 0; i < records.size(); ++i) {
        const MBPort &p = records[i];
        Port &port = ports_[i];
        port.number = i < numbers.size() ? numbers[i] : 0;
        if (i < keys.size()) port.keys = keys[i];
        const Port *old = nullptr;
        for (const Port &o : before)
            if (o.number == port.number) old = &o;
        if (old) {
            port.dev = old->dev;
            port.devSince = old->devSince;
        }
        // Other port types keep an empty cmds, which the remaining methods take as nothing to
        // track.
        if (p.type != 0) continue;
        anyException |= port.keys.staleException;
        // The full number of slots, beyond cmdCount too, so a slot index below kSlots is valid for
        // a master port.
        port.cmds.resize(kSlots);
        for (int s = 0; s < std::min<int>(p.cmdCount, kSlots); ++s) {
            Cmd &c = port.cmds[static_cast<size_t>(s)];
            c.cmd = p.cmds[s];
            // Takes over state, times and the sent flag along with the command.
            if (old && static_cast<size_t>(s) < old->cmds.size() && sameCmd(old->cmds[s].cmd, c.cmd)) c = old->cmds[s];
            // Worked out again even for a command carried over, because the block also depends on
            // the port's float keys, which may have changed.
            c.reads = c.cmd.enable != 0 && readBlock(p, c.cmd, c.first, c.count, c.bits);
            if (!c.reads) continue;
            std::vector<uint16_t> &owner = c.bits ? bitOwner_ : regOwner_;
            // Port index 2, slot 5 with 100 slots gives 206; worst() reverses this.
            const auto id = static_cast<uint16_t>(i * kSlots + static_cast<size_t>(s) + 1);
            for (int k = 0; k < c.count; ++k) {
                const size_t at = static_cast<size_t>(c.first + k) % 65536;
                // Taking just the unowned positions is what makes the first command listed win an
                // overlap.
                if (at < owner.size() && owner[at] == 0) owner[at] = id;
            }
        }
    }
    // Runs after the carry-over, which can bring back Good blocks, and before fillMap(), which
    // reads the final states.
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].enabled != 'Y') lineDown(i, nowUs);
    fillMap();
    // Comes after the words are filled, so a worker that sees the map switched on also sees its
    // contents.
    map_.enable(anyException);
    ++generation_;
    ++layout_;
}

Quality::Mark Quality::mark(const MBPort &p, const MBRoute *route) {
    return {p.state,
            p.curCmd,
            p.retries,
            p.cmdRequests,
            p.cmdResponses,
            p.cmdErrors,
            route != nullptr && route->state == MB_ROUTE_ACTIVE};
}

// The engine's own steps tell the outcome: a response stored counts in
// cmdResponses; giving up leaves state 1 for 7 with the attempts used up; a
// request that could not be sent counts an error and goes straight on to
// the next command. A routed request's steps are no command's.
int Quality::observe(size_t i, const MBPort &p, const Mark &m, int64_t nowUs) {
    // Filters out steps that say nothing about a command, and slots outside the arrays.
    if (i >= ports_.size() || p.type != 0 || m.routed || m.cmd < 0 || m.cmd >= kSlots) return -1;
    Port &port = ports_[i];
    if (port.cmds.empty()) return -1;
    // The mask keeps the node within the 256 entries of dev and devSince.
    const int node = p.cmds[m.cmd].node & 0xFF;
    if (m.state == MB_MASTER_BUILD && p.cmdRequests != m.requests) port.cmds[static_cast<size_t>(m.cmd)].sent = true;
    // Compared for a difference, not for greater, so a wrap of the 16-bit counter does no harm.
    if (p.cmdResponses != m.responses) {
        // Read before the device state is overwritten below. A slave heard for the first time was
        // Unknown, not Down, and returns -1.
        const bool back = port.dev[static_cast<size_t>(node)] == Device::Down;
        good(i, m.cmd, nowUs);
        if (port.dev[static_cast<size_t>(node)] != Device::Answering) {
            port.dev[static_cast<size_t>(node)] = Device::Answering;
            port.devSince[static_cast<size_t>(node)] = nowUs;
            ++generation_;
        }
        return back ? node : -1;
    }
    const int16_t code = static_cast<int16_t>(p.cmdErrList[m.cmd]);
    if (m.state == MB_MASTER_SEND && p.state == MB_MASTER_NEXT && m.retries > p.retryCount) {
        // Before deviceDown(), which touches just Good blocks: this command thus keeps its own
        // cause and code instead of SlaveDown with code 0.
        stale(i, m.cmd, StaleCause::Command, code, nowUs);
        // A slave that answers with an exception is there; one that gave no
        // valid answer is not, and nothing it fed is current any more.
        if (!isException(code)) deviceDown(i, node, nowUs);
    } else if (p.cmdErrors != m.errors && p.state == MB_MASTER_BUILD) {  // failed attempts go back to 1
        // The slave's state stays as it is: a request that was not sent tells nothing about the
        // slave.
        stale(i, m.cmd, StaleCause::Command, code, nowUs);
    }
    return -1;
}

void Quality::lineDown(size_t i, int64_t nowUs) {
    if (i >= ports_.size()) return;
    Port &port = ports_[i];
    // Blocks already stale keep their earlier cause and time, and those never read stay so.
    for (size_t s = 0; s < port.cmds.size(); ++s)
        if (port.cmds[s].state == BlockState::Good) stale(i, static_cast<int>(s), StaleCause::LineDown, 0, nowUs);
    for (size_t n = 0; n < port.dev.size(); ++n)
        if (port.dev[n] == Device::Answering) {
            // Down rather than Unknown, so that the next answer is reported by observe() as a
            // return.
            port.dev[n] = Device::Down;
            port.devSince[n] = nowUs;
        }
    ++generation_;
}

void Quality::good(size_t i, int slot, int64_t nowUs) {
    Cmd &c = ports_[i].cmds[static_cast<size_t>(slot)];
    c.lastGoodUs = nowUs;
    c.code = 0;
    c.cause = StaleCause::None;
    c.staleSinceUs = 0;
    // A repeated answer renews lastGoodUs without raising the generation, so that number does not
    // tell of newer times.
    if (c.state == BlockState::Good) return;
    c.state = BlockState::Good;
    publish(i, slot);
    ++generation_;
}

void Quality::stale(size_t i, int slot, StaleCause cause, int16_t code, int64_t nowUs) {
    Cmd &c = ports_[i].cmds[static_cast<size_t>(slot)];
    // Stored before the early return: the latest code shows even when state and cause stay, though
    // the generation is not raised for it.
    c.code = code;
    if (c.state == BlockState::Stale && c.cause == cause) return;
    // Keeps the start of the whole outage: stale at 100 by LineDown and again at 250 by Command
    // still says 100, now with cause Command.
    if (c.state != BlockState::Stale) c.staleSinceUs = nowUs;
    c.state = BlockState::Stale;
    c.cause = cause;
    publish(i, slot);
    ++generation_;
}

void Quality::deviceDown(size_t i, int node, int64_t nowUs) {
    Port &port = ports_[i];
    // Already counted as down: devSince keeps the moment it first went.
    if (port.dev[static_cast<size_t>(node)] == Device::Down) return;
    port.dev[static_cast<size_t>(node)] = Device::Down;
    port.devSince[static_cast<size_t>(node)] = nowUs;
    ++generation_;
    for (size_t s = 0; s < port.cmds.size(); ++s) {
        const Cmd &c = port.cmds[s];
        if ((c.cmd.node & 0xFF) == node && c.state == BlockState::Good)
            stale(i, static_cast<int>(s), StaleCause::SlaveDown, 0, nowUs);
    }
}

// The refusal map follows the command's state where the command owns the
// register or bit (and its port refuses stale reads).
void Quality::publish(size_t i, int slot) {
    const Cmd &c = ports_[i].cmds[static_cast<size_t>(slot)];
    if (!c.reads || !ports_[i].keys.staleException) return;
    const auto id = static_cast<uint16_t>(i * kSlots + static_cast<size_t>(slot) + 1);
    const std::vector<uint16_t> &owner = c.bits ? bitOwner_ : regOwner_;
    // A block never read is marked as well, so its reads are refused until the first answer.
    const bool marked = c.state != BlockState::Good;
    for (int k = 0; k < c.count; ++k) {
        const int at = (c.first + k) % 65536;
        // Positions another command owns are left to it, or this command's success would clear
        // that one's mark.
        if (static_cast<size_t>(at) >= owner.size() || owner[static_cast<size_t>(at)] != id) continue;
        if (c.bits)
            map_.setBits(at, 1, marked);
        else
            map_.setRegisters(at, 1, marked);
    }
}

// The whole map from the commands' states, replacing what it held.
void Quality::fillMap() {
    // Built aside and then stored over the old words, so the map is not emptied for the workers in
    // between.
    std::vector<uint64_t> regs((regOwner_.size() + 63) / 64), bits(65536 / 64);
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (!ports_[i].keys.staleException) continue;
        for (size_t s = 0; s < ports_[i].cmds.size(); ++s) {
            const Cmd &c = ports_[i].cmds[s];
            if (!c.reads || c.state == BlockState::Good) continue;
            const auto id = static_cast<uint16_t>(i * kSlots + s + 1);
            const std::vector<uint16_t> &owner = c.bits ? bitOwner_ : regOwner_;
            std::vector<uint64_t> &words = c.bits ? bits : regs;
            for (int k = 0; k < c.count; ++k) {
                const auto at = static_cast<size_t>((c.first + k) % 65536);
                if (at < owner.size() && owner[at] == id) words[at / 64] |= uint64_t{1} << (at % 64);
            }
        }
    }
    map_.replace(regs, bits);
}

DataQuality Quality::ofCommand(size_t i, int slot) const {
    DataQuality q;
    // Outside the known slots the default goes back: never read, stored false, port and node -1.
    if (i >= ports_.size() || slot < 0 || static_cast<size_t>(slot) >= ports_[i].cmds.size()) return q;
    const Cmd &c = ports_[i].cmds[static_cast<size_t>(slot)];
    q.stored = c.reads;
    q.state = c.state;
    q.cause = c.cause;
    q.code = c.code;
    q.lastGoodUs = c.lastGoodUs;
    q.staleSinceUs = c.staleSinceUs;
    q.port = ports_[i].number;
    q.node = c.cmd.node & 0xFF;
    return q;
}

DataQuality Quality::worst(const std::vector<uint16_t> &owner, int first, int count) const {
    DataQuality out;
    bool seen = false;
    for (int k = 0; k < count; ++k) {
        const size_t at = static_cast<size_t>(first + k);
        // Positions without an owner do not count; a range with none returns stored false.
        if (at >= owner.size() || owner[at] == 0) continue;
        const size_t id = owner[at] - 1u;
        DataQuality q = ofCommand(id / kSlots, static_cast<int>(id % kSlots));
        // The worse state wins. Between equal states the older last answer does, and a known time
        // replaces 0: of two good blocks from 500 and 300, 300 is reported.
        if (!seen || rank(q.state) > rank(out.state) ||
            (q.state == out.state && q.lastGoodUs && (out.lastGoodUs == 0 || q.lastGoodUs < out.lastGoodUs)))
            out = q;
        seen = true;
    }
    return out;
}

DataQuality Quality::ofRegisters(int first, int count) const {
    DataQuality q = worst(regOwner_, first, count);
    // Registers that hold bits a bit command stores.
    if (first >= 0 && first < 4096) {
        DataQuality b = worst(bitOwner_, 16 * first, 16 * std::min(count, 4096 - first));
        // The bit command's block replaces the register's if it ranks worse or if no register
        // command stores the range; on a tie the register's stays.
        if (b.stored && (!q.stored || rank(b.state) > rank(q.state))) q = b;
    }
    return q;
}

DataQuality Quality::ofBits(int first, int count) const {
    DataQuality q = worst(bitOwner_, first, count);
    // Registers are asked just when no bit command stores the range: bits 30 to 33 then ask
    // registers 1 and 2.
    if (!q.stored && count > 0) q = worst(regOwner_, first / 16, (first + count - 1) / 16 - first / 16 + 1);
    return q;
}

bool Quality::sent(size_t i, int slot) const {
    return i < ports_.size() && slot >= 0 && static_cast<size_t>(slot) < ports_[i].cmds.size() &&
           ports_[i].cmds[static_cast<size_t>(slot)].sent;
}

DataQuality Quality::ofPoint(const MqttPoint &p) const {
    return p.type == PointType::Coil ? ofBits(p.reg, 1) : ofRegisters(p.firstRegister(), p.words());
}

Quality::Device Quality::device(size_t i, int node) const {
    return i < ports_.size() && node >= 0 && node < 256 ? ports_[i].dev[static_cast<size_t>(node)] : Device::Unknown;
}

// 0 for a port or node out of range, and for a slave whose state has not changed yet.
int64_t Quality::deviceSinceUs(size_t i, int node) const {
    return i < ports_.size() && node >= 0 && node < 256 ? ports_[i].devSince[static_cast<size_t>(node)] : 0;
}

int Quality::indexOf(int portNumber) const {
    for (size_t i = 0; i < ports_.size(); ++i)
        if (ports_[i].number == portNumber) return static_cast<int>(i);
    return -1;
}

}  // namespace gw
