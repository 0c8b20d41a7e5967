// What the gateway knows of the data its master commands store: each read
// command's block is good (with the time of its last answer), stale (its
// command failed, or its slave or line went away: since when, and why) or
// never read; and each slave of a master port is answering or down.
//
// Fed by the run loop after every step of a master port (observe), read by
// MQTT, HTTP and the console on the same thread. The Modbus listeners'
// workers only ask the refusal map (StaleMap), through atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/mqttcfg.hpp"
#include "config/slavekeys.hpp"
#include "mbserial.h"

namespace gw {

enum class BlockState : uint8_t { Never, Good, Stale };
// "never_read", "good", "stale": the words of the JSON fields.
const char *blockStateName(BlockState s);

// Why a block is stale beyond its command's own code.
enum class StaleCause : uint8_t { None, Command, SlaveDown, LineDown };

// The state of a command's block, or of the worst block over a range.
struct DataQuality {
    BlockState state = BlockState::Never;
    bool stored = false;  // some read command stores it (else the rest says nothing)
    StaleCause cause = StaleCause::None;
    int16_t code = 0;          // the command's cmdErrList code when it failed
    int64_t lastGoodUs = 0;    // monotonic; 0: never answered
    int64_t staleSinceUs = 0;  // monotonic; 0: not stale
    int port = -1, node = -1;  // the port number and slave that feed it
};

// Where a read touches a block that is not good, on ports that answer such
// reads with exception 0x0B. Set by the run loop, read by any thread.
class StaleMap {
public:
    // Allocated once: the workers read it while a reload replaces its contents.
    void size(int registers);
    // Every word at once (registers, then the 65536 bits), as configure()
    // works them out.
    void replace(const std::vector<uint64_t> &regs, const std::vector<uint64_t> &bits);
    void setRegisters(int first, int count, bool stale);
    void setBits(int first, int count, bool stale);
    void enable(bool on) { on_.store(on, std::memory_order_release); }
    bool enabled() const { return on_.load(std::memory_order_acquire); }
    // A read request (unit, function, data; no CRC) that touches a marked
    // register or bit, mapped into the database by the listener's keys.
    bool refuses(const SlaveKeys &keys, const uint8_t *frame, int32_t length) const;
    bool anyRegister(int first, int count) const;
    bool anyBit(int first, int count) const;

private:
    static void mark(std::atomic<uint64_t> *words, size_t bits, int first, int count, bool on);
    static bool any(const std::atomic<uint64_t> *words, size_t bits, int first, int count);
    bool anyHoldingBits(int first, int count) const;  // the registers that hold these bits
    std::unique_ptr<std::atomic<uint64_t>[]> regs_, bits_;
    size_t nRegs_ = 0;
    static constexpr size_t kBits = 65536;  // bit numbers are 16-bit
    std::atomic<bool> on_{false};
};

// Per port, as its section gives it.
struct PortQualityKeys {
    bool staleException = false;  // Stale Answer : exception
    bool reassert = true;         // Reassert : Y
};

class Quality {
public:
    enum class Device : uint8_t { Unknown, Answering, Down };

    // The ports' records and keys, and the database size. Called at start and
    // after a reload: a command that stays as it was keeps its state, but
    // nothing a port that is not enabled feeds is good any more.
    void configure(std::span<const MBPort> records, std::span<const int> numbers, std::span<const PortQualityKeys> keys,
                   int registers, int64_t nowUs);

    // What a step starts from, taken just before it.
    struct Mark {
        int16_t state, cmd, retries;
        uint16_t requests, responses, errors;
        bool routed;
    };
    static Mark mark(const MBPort &p, const MBRoute *route);
    // After the step of master port i that began at m. Returns the slave
    // that answered again after it was down (its setpoints are due again
    // when the port reasserts), else -1.
    int observe(size_t i, const MBPort &p, const Mark &m, int64_t nowUs);
    // The line of port i closed or was lost: every block it feeds is stale.
    void lineDown(size_t i, int64_t nowUs);

    DataQuality ofCommand(size_t i, int slot) const;
    DataQuality ofRegisters(int first, int count) const;
    DataQuality ofBits(int first, int count) const;
    // What an MQTT point reads: its bit, or its registers.
    DataQuality ofPoint(const MqttPoint &p) const;
    Device device(size_t i, int node) const;
    int64_t deviceSinceUs(size_t i, int node) const;
    // The port index of a port number; -1 if none.
    int indexOf(int portNumber) const;
    size_t ports() const { return ports_.size(); }
    bool reasserts(size_t i) const { return i < ports_.size() && ports_[i].keys.reassert; }
    // The engine has sent the block of command slot of port i since it was
    // loaded: what the database holds there went to the slave once.
    bool sent(size_t i, int slot) const;
    // Bumped when configure() lays the blocks out again.
    uint64_t layout() const { return layout_; }
    // Bumped at every change of a block's or a device's state.
    uint64_t generation() const { return generation_; }
    const StaleMap &staleMap() const { return map_; }

private:
    struct Cmd {
        MBCmd cmd{};
        bool reads = false;
        int first = 0, count = 0;  // registers, or bits for bit reads
        bool bits = false;
        BlockState state = BlockState::Never;
        bool sent = false;  // built and sent at least once
        StaleCause cause = StaleCause::None;
        int16_t code = 0;
        int64_t lastGoodUs = 0, staleSinceUs = 0;
    };
    struct Port {
        int number = 0;
        PortQualityKeys keys;
        std::vector<Cmd> cmds;
        std::array<Device, 256> dev{};
        std::array<int64_t, 256> devSince{};
    };
    void good(size_t i, int slot, int64_t nowUs);
    void stale(size_t i, int slot, StaleCause cause, int16_t code, int64_t nowUs);
    void deviceDown(size_t i, int node, int64_t nowUs);
    void publish(size_t i, int slot);
    void fillMap();
    DataQuality worst(const std::vector<uint16_t> &owner, int first, int count) const;

    std::vector<Port> ports_;
    // The command that stores each register and each bit: port index * 100 +
    // slot + 1 (0: none). The first read command listed wins where two overlap.
    std::vector<uint16_t> regOwner_, bitOwner_;
    StaleMap map_;
    uint64_t generation_ = 0, layout_ = 0;
};

}  // namespace gw
