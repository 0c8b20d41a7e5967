// The buffer on SQLite, opened when the MQTT client starts with a Buffer
// File. The run loop's side (append, read, release) touches memory and a
// read connection; the writer thread owns the write connection and commits
// once per sync interval: at most one fsync per interval.
#include "mqtt/buffer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/dynlib.hpp"

namespace gw {

namespace {

// clang-format off
#define MBGW_SQLITE_CALLS(X) \
    X(open_v2) \
    X(close_v2) \
    X(exec) \
    X(prepare_v2) \
    X(step) \
    X(reset) \
    X(finalize) \
    X(bind_int64) \
    X(bind_blob) \
    X(bind_text) \
    X(column_int64) \
    X(column_blob) \
    X(column_bytes) \
    X(column_text) \
    X(errmsg) \
    X(busy_timeout) \
    X(wal_checkpoint_v2) \
    X(free)
// clang-format on

struct SqliteApi {
#define X(name) decltype(&sqlite3_##name) name = nullptr;
    MBGW_SQLITE_CALLS(X)
#undef X
};
SqliteApi sq;

bool loadSqlite(std::string &err) {
    static DynLib lib(MBGATEWAY_SQLITE_SONAME);
    return lib.load(
        [](DynLib &l) {
#define X(name) l.bind(sq.name, "sqlite3_" #name);
            MBGW_SQLITE_CALLS(X)
#undef X
        },
        err);
}

// WAL pages past which the writer copies the log into the file: the log
// would otherwise grow with a long outage.
constexpr int kCheckpointPages = 4096;

constexpr const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA wal_autocheckpoint=0;"
    "CREATE TABLE IF NOT EXISTS point(id INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS value(seq INTEGER PRIMARY KEY, point INTEGER NOT NULL, ms INTEGER NOT NULL,"
    " regs BLOB NOT NULL);";

struct Row {
    int64_t seq, ms;
    int64_t point;
    int words;
    uint16_t regs[kMaxTextRegisters];
};

// A prepared statement, finalized with its owner.
struct Stmt {
    sqlite3_stmt *st = nullptr;
    Stmt() = default;
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt() {
        if (st) sq.finalize(st);
    }
    bool prepare(sqlite3 *db, const char *sql) { return sq.prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK; }
};

struct Db {
    sqlite3 *db = nullptr;
    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db() {
        if (db) sq.close_v2(db);
    }
    bool open(const std::string &path, std::string &err) {
        if (sq.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK)
            return sq.busy_timeout(db, 2000), true;
        err = db ? sq.errmsg(db) : "out of memory";
        return false;
    }
    bool exec(const char *sql, std::string &err) {
        char *msg = nullptr;
        if (sq.exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
        err = msg ? msg : sq.errmsg(db);
        sq.free(msg);
        return false;
    }
    int64_t scalar(const char *sql, int64_t none) {
        Stmt s;
        if (!s.prepare(db, sql) || sq.step(s.st) != SQLITE_ROW) return none;
        return sq.column_int64(s.st, 0);
    }
};

}  // namespace

struct MqttBuffer::Impl {
    std::string path;
    int64_t maxValues = 0;
    int syncS = 1;
    Db reader, writer;
    Stmt readValues, readPoint;

    // The run loop's side, shared with the writer under mu.
    mutable std::mutex mu;
    std::condition_variable wake;
    std::vector<Row> pending;
    std::vector<std::pair<int64_t, std::string>> newPoints;
    int64_t keepFrom = 0;  // firstSeq
    int64_t next = 0;      // endSeq
    bool stopping = false;
    std::atomic<int64_t> written{0};  // values below this seq are in the file

    // Run loop only.
    std::unordered_map<std::string, int64_t> ids;
    std::unordered_map<int64_t, std::string> keys;
    int64_t nextPointId = 1;
    BufferCounters c;
    bool dropping = false, dropNews = false;

    std::thread thread;
    std::string lastError;  // the writer's, kept for the caller

    bool start(std::string &err);
    void run();
    bool commit(std::vector<Row> &rows, std::vector<std::pair<int64_t, std::string>> &points, int64_t from,
                bool checkpoint, std::string &err);
    int64_t pointId(std::string_view key);
};

bool MqttBuffer::Impl::start(std::string &err) {
    // The file holds the plant's values: the gateway's user and group only.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return err = path + ": " + std::strerror(errno), false;
    ::close(fd);
    if (!writer.open(path, err) || !writer.exec(kSchema, err) || !writer.exec("PRAGMA synchronous=FULL;", err))
        return err = path + ": " + err, false;
    if (!reader.open(path, err)) return err = path + ": " + err, false;
    if (!readValues.prepare(reader.db, "SELECT seq, point, ms, regs FROM value WHERE seq >= ? ORDER BY seq LIMIT ?") ||
        !readPoint.prepare(reader.db, "SELECT key FROM point WHERE id = ?"))
        return err = path + ": " + sq.errmsg(reader.db), false;
    next = writer.scalar("SELECT IFNULL(MAX(seq), 0) + 1 FROM value", 1);
    keepFrom = writer.scalar("SELECT IFNULL(MIN(seq), 0) FROM value", 0);
    if (keepFrom == 0) keepFrom = next;
    written = next;
    nextPointId = writer.scalar("SELECT IFNULL(MAX(id), 0) + 1 FROM point", 1);
    c.depth = next - keepFrom;
    thread = std::thread([this] { run(); });
    return true;
}

int64_t MqttBuffer::Impl::pointId(std::string_view key) {
    auto it = ids.find(std::string(key));
    if (it != ids.end()) return it->second;
    // A key the file may know from an earlier run.
    Stmt s;
    int64_t id = 0;
    if (s.prepare(reader.db, "SELECT id FROM point WHERE key = ?") &&
        sq.bind_text(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
        sq.step(s.st) == SQLITE_ROW)
        id = sq.column_int64(s.st, 0);
    if (id == 0) {
        id = nextPointId++;
        std::lock_guard<std::mutex> lock(mu);
        newPoints.emplace_back(id, std::string(key));
    }
    ids.emplace(std::string(key), id);
    keys.emplace(id, std::string(key));
    return id;
}

bool MqttBuffer::Impl::commit(std::vector<Row> &rows, std::vector<std::pair<int64_t, std::string>> &points,
                              int64_t from, bool checkpoint, std::string &err) {
    // A checkpoint syncs the log itself: the commit before it need not.
    if (!writer.exec(checkpoint ? "PRAGMA synchronous=NORMAL; BEGIN" : "PRAGMA synchronous=FULL; BEGIN", err))
        return false;
    Stmt addPoint, addValue, drop;
    bool ok = addPoint.prepare(writer.db, "INSERT OR IGNORE INTO point(id, key) VALUES(?, ?)") &&
              addValue.prepare(writer.db, "INSERT OR REPLACE INTO value(seq, point, ms, regs) VALUES(?, ?, ?, ?)") &&
              drop.prepare(writer.db, "DELETE FROM value WHERE seq < ?");
    for (auto &[id, key] : points) {
        if (!ok) break;
        sq.bind_int64(addPoint.st, 1, id);
        sq.bind_text(addPoint.st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        ok = sq.step(addPoint.st) == SQLITE_DONE;
        sq.reset(addPoint.st);
    }
    for (const Row &r : rows) {
        if (!ok) break;
        if (r.seq < from) continue;
        sq.bind_int64(addValue.st, 1, r.seq);
        sq.bind_int64(addValue.st, 2, r.point);
        sq.bind_int64(addValue.st, 3, r.ms);
        sq.bind_blob(addValue.st, 4, r.regs, r.words * 2, SQLITE_STATIC);
        ok = sq.step(addValue.st) == SQLITE_DONE;
        sq.reset(addValue.st);
    }
    if (ok) {
        sq.bind_int64(drop.st, 1, from);
        ok = sq.step(drop.st) == SQLITE_DONE;
    }
    if (!ok) {
        err = sq.errmsg(writer.db);
        std::string ignored;
        writer.exec("ROLLBACK", ignored);
        return false;
    }
    if (!writer.exec("COMMIT", err)) return false;
    if (!checkpoint) return true;
    int log = 0, done = 0;
    if (sq.wal_checkpoint_v2(writer.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done) != SQLITE_OK)
        return err = sq.errmsg(writer.db), false;
    return true;
}

// One transaction per interval while there is something to write. A
// checkpoint (two syncs: log and file) takes the next interval's turn too,
// so that the disk sees at most one sync per interval.
void MqttBuffer::Impl::run() {
    using Clock = std::chrono::steady_clock;
    auto slot = Clock::now();
    int64_t logged = 0;  // values in the log since the last checkpoint
    int64_t removedUpTo = keepFrom;
    for (;;) {
        std::vector<Row> rows;
        std::vector<std::pair<int64_t, std::string>> points;
        int64_t from, end;
        bool last;
        {
            std::unique_lock<std::mutex> lock(mu);
            wake.wait_until(lock, slot, [&] { return stopping; });
            if (!stopping && Clock::now() < slot) continue;
            rows.swap(pending);
            points.swap(newPoints);
            from = keepFrom;
            end = next;
            last = stopping;
        }
        slot = std::max(slot + std::chrono::seconds(syncS), Clock::now());
        if (!rows.empty() || !points.empty() || from != removedUpTo) {
            // Empty once everything is delivered: the log goes too.
            bool checkpoint = logged + static_cast<int64_t>(rows.size()) >= kCheckpointPages * 8 || from == end;
            std::string err;
            if (commit(rows, points, from, checkpoint && logged > 0, err)) {
                written = end;
                removedUpTo = from;
                logged = checkpoint ? 0 : logged + static_cast<int64_t>(rows.size());
                if (checkpoint) slot += std::chrono::seconds(syncS);
            } else {
                std::lock_guard<std::mutex> lock(mu);
                lastError = err;
                // Kept for the next turn: nothing is lost for a busy file.
                pending.insert(pending.begin(), rows.begin(), rows.end());
                newPoints.insert(newPoints.begin(), points.begin(), points.end());
            }
        }
        if (last) return;
    }
}

MqttBuffer::MqttBuffer() = default;
MqttBuffer::~MqttBuffer() { close(); }

bool MqttBuffer::open(const std::string &path, int64_t maxValues, int syncS, std::string &err) {
    close();
    if (!loadSqlite(err)) return false;
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->maxValues = std::max<int64_t>(1, maxValues);
    impl->syncS = std::max(1, syncS);
    if (!impl->start(err)) return false;
    impl_ = std::move(impl);
    return true;
}

bool MqttBuffer::isOpen() const { return impl_ != nullptr; }

void MqttBuffer::append(std::string_view pointKey, int64_t unixMs, const uint16_t *regs, int words) {
    Impl *m = impl_.get();
    if (!m) return;
    Row r{};
    r.point = m->pointId(pointKey);
    r.ms = unixMs;
    r.words = std::clamp(words, 0, kMaxTextRegisters);
    std::memcpy(r.regs, regs, static_cast<size_t>(r.words) * 2);
    ++m->c.buffered;
    std::lock_guard<std::mutex> lock(m->mu);
    r.seq = m->next++;
    if (m->next - m->keepFrom > m->maxValues) {
        ++m->keepFrom;
        ++m->c.dropped;
        if (!m->dropping) m->dropNews = true;
        m->dropping = true;
    }
    m->pending.push_back(r);
}

size_t MqttBuffer::read(int64_t fromSeq, size_t max, std::vector<BufferedValue> &out) {
    Impl *m = impl_.get();
    if (!m || max == 0) return 0;
    fromSeq = std::max(fromSeq, firstSeq());
    if (fromSeq >= m->written) return 0;
    sqlite3_stmt *st = m->readValues.st;
    sq.bind_int64(st, 1, fromSeq);
    sq.bind_int64(st, 2, static_cast<int64_t>(max));
    size_t n = 0;
    while (sq.step(st) == SQLITE_ROW) {
        BufferedValue v;
        v.seq = sq.column_int64(st, 0);
        int64_t point = sq.column_int64(st, 1);
        v.unixMs = sq.column_int64(st, 2);
        const void *blob = sq.column_blob(st, 3);
        int bytes = std::clamp(sq.column_bytes(st, 3), 0, kMaxTextRegisters * 2);
        v.words = bytes / 2;
        if (blob) std::memcpy(v.regs, blob, static_cast<size_t>(v.words) * 2);
        auto k = m->keys.find(point);
        if (k == m->keys.end()) {
            sqlite3_stmt *p = m->readPoint.st;
            sq.bind_int64(p, 1, point);
            std::string key;
            if (sq.step(p) == SQLITE_ROW) key = reinterpret_cast<const char *>(sq.column_text(p, 0));
            sq.reset(p);
            k = m->keys.emplace(point, key).first;
        }
        v.key = k->second;
        out.push_back(std::move(v));
        ++n;
    }
    sq.reset(st);
    return n;
}

void MqttBuffer::releaseBefore(int64_t seq) {
    Impl *m = impl_.get();
    if (!m) return;
    std::lock_guard<std::mutex> lock(m->mu);
    if (seq <= m->keepFrom) return;
    m->keepFrom = std::min(seq, m->next);
    if (m->keepFrom == m->next) m->dropping = false;  // emptied: a later drop is a new episode
}

int64_t MqttBuffer::firstSeq() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->keepFrom;
}

int64_t MqttBuffer::endSeq() const {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->next;
}

int64_t MqttBuffer::writtenSeq() const { return impl_ ? impl_->written.load() : 0; }

BufferCounters MqttBuffer::counters() const {
    if (!impl_) return {};
    BufferCounters c = impl_->c;
    std::lock_guard<std::mutex> lock(impl_->mu);
    c.depth = impl_->next - impl_->keepFrom;
    return c;
}

bool MqttBuffer::droppingNews() {
    if (!impl_ || !impl_->dropNews) return false;
    impl_->dropNews = false;
    return true;
}

void MqttBuffer::close() {
    Impl *m = impl_.get();
    if (!m) return;
    {
        std::lock_guard<std::mutex> lock(m->mu);
        m->stopping = true;
    }
    m->wake.notify_all();
    if (m->thread.joinable()) m->thread.join();
    impl_.reset();
}

}  // namespace gw
