// The buffer on SQLite, opened when the MQTT client starts with a Buffer
// File. The run loop's side (append, read, release) touches memory and a
// read connection; the writer thread owns the write connection and commits
// once per sync interval: at most one fsync per interval.
//
// Values go into segment tables (seg<first seq>) of a bounded number of
// values each, and a segment is dropped as a whole once everything in it
// has been delivered: deleting rows from the front of one table would make
// SQLite rebalance and so write every page again, dropping a table writes
// only the free list. A one-row table keeps where delivery stands.
#include "mqtt/buffer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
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

// Values in the log past which the writer copies it into the file (a log
// of about 45 MiB at most).
constexpr int64_t kCheckpointValues = 2000000;

constexpr const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA wal_autocheckpoint=0;"
    // A statement's own rollback journal stays in memory: on disk it would
    // take a copy of every page a segment's drop frees.
    "PRAGMA temp_store=MEMORY;"
    // Freed pages are not overwritten with zeros (Debian's default): a drop
    // would write every page of the segment once more.
    "PRAGMA secure_delete=OFF;"
    "CREATE TABLE IF NOT EXISTS point(id INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS kept(id INTEGER PRIMARY KEY CHECK(id = 0), upto INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO kept(id, upto) VALUES(0, 0);";

std::string segmentName(int64_t start) { return "seg" + std::to_string(start); }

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
    bool prepare(sqlite3 *db, const char *sql) {
        reset();
        return sq.prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    }
    void reset() {
        if (st) sq.finalize(st);
        st = nullptr;
    }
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
            SQLITE_OK) {
            // 1 MB of page cache, a second's worth at 40 000 changes/s:
            // values pass through and are not looked up again.
            sq.busy_timeout(db, 2000);
            std::string ignored;
            return exec("PRAGMA cache_size=-1024;", ignored), true;
        }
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
    int64_t segmentValues = 65536;  // values a segment table takes at most
    Db reader, writer;
    Stmt readPoint;
    std::map<int64_t, std::unique_ptr<Stmt>> readers;  // a read statement per segment (run loop)

    // The run loop's side, shared with the writer under mu.
    mutable std::mutex mu;
    std::condition_variable wake;
    std::vector<Row> pending;
    std::vector<std::pair<int64_t, std::string>> newPoints;
    int64_t keepFrom = 0;  // firstSeq
    int64_t next = 0;      // endSeq
    bool stopping = false;
    std::atomic<int64_t> written{0};  // values below this seq are in the file
    std::vector<int64_t> segments;    // the first seq of each segment table in the file

    // The writer's own.
    std::map<int64_t, std::string> writerSegments;
    int64_t insertInto = -1;  // the segment addValue inserts into
    Stmt addValue;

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
    bool commit(std::vector<Row> &rows, std::vector<std::pair<int64_t, std::string>> &points, int64_t from, int64_t end,
                bool checkpoint, std::string &err);
    bool insert(const Row &r, std::string &err);
    bool dropDelivered(int64_t from, int64_t end, std::string &err);
    sqlite3_stmt *readerOf(int64_t start);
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
    if (!readPoint.prepare(reader.db, "SELECT key FROM point WHERE id = ?"))
        return err = path + ": " + sq.errmsg(reader.db), false;
    {
        Stmt list;
        if (!list.prepare(writer.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'seg[0-9]*'"))
            return err = path + ": " + sq.errmsg(writer.db), false;
        while (sq.step(list.st) == SQLITE_ROW) {
            std::string name = reinterpret_cast<const char *>(sq.column_text(list.st, 0));
            writerSegments.emplace(std::stoll(name.substr(3)), name);
        }
    }
    const int64_t upto = writer.scalar("SELECT upto FROM kept", 0);
    next = std::max<int64_t>(upto, 1);
    keepFrom = next;
    if (!writerSegments.empty()) {
        const std::string first = "SELECT MIN(seq) FROM " + writerSegments.begin()->second;
        const std::string last = "SELECT IFNULL(MAX(seq), 0) + 1 FROM " + writerSegments.rbegin()->second;
        next = std::max(next, writer.scalar(last.c_str(), next));
        keepFrom = std::max(upto, writer.scalar(first.c_str(), next));
    }
    for (auto &[start, name] : writerSegments) segments.push_back(start);
    written = next;
    nextPointId = writer.scalar("SELECT IFNULL(MAX(id), 0) + 1 FROM point", 1);
    c.depth = next - keepFrom;
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "mqtt-buffer");  // for top and the bench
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

// The segment a value goes into: the one its seq falls in, or a new one
// once the last is full.
bool MqttBuffer::Impl::insert(const Row &r, std::string &err) {
    auto seg = writerSegments.upper_bound(r.seq);
    int64_t start = seg == writerSegments.begin() ? -1 : std::prev(seg)->first;
    if (start < 0 || (seg == writerSegments.end() && r.seq >= start + segmentValues)) {
        start = r.seq;
        const std::string name = segmentName(start);
        const std::string make = "CREATE TABLE IF NOT EXISTS " + name +
                                 "(seq INTEGER PRIMARY KEY, point INTEGER NOT NULL, ms INTEGER NOT NULL,"
                                 " regs BLOB NOT NULL)";
        if (!writer.exec(make.c_str(), err)) return false;
        writerSegments.emplace(start, name);
    }
    if (insertInto != start) {
        addValue.reset();
        const std::string sql =
            "INSERT OR REPLACE INTO " + writerSegments[start] + "(seq, point, ms, regs) VALUES(?, ?, ?, ?)";
        if (!addValue.prepare(writer.db, sql.c_str())) return err = sq.errmsg(writer.db), false;
        insertInto = start;
    }
    sqlite3_stmt *st = addValue.st;
    sq.bind_int64(st, 1, r.seq);
    sq.bind_int64(st, 2, r.point);
    sq.bind_int64(st, 3, r.ms);
    sq.bind_blob(st, 4, r.regs, r.words * 2, SQLITE_STATIC);
    const bool ok = sq.step(st) == SQLITE_DONE;
    sq.reset(st);
    return ok || (err = sq.errmsg(writer.db), false);
}

// Segments whose every value lies before from, the last one's end being
// the next seq to come.
bool MqttBuffer::Impl::dropDelivered(int64_t from, int64_t end, std::string &err) {
    for (auto it = writerSegments.begin(); it != writerSegments.end();) {
        auto after = std::next(it);
        const int64_t upper = after == writerSegments.end() ? end : after->first;
        if (upper > from) break;
        if (insertInto == it->first) {
            addValue.reset();
            insertInto = -1;
        }
        const std::string drop = "DROP TABLE IF EXISTS " + it->second;
        if (!writer.exec(drop.c_str(), err)) return false;
        it = writerSegments.erase(it);
    }
    return true;
}

bool MqttBuffer::Impl::commit(std::vector<Row> &rows, std::vector<std::pair<int64_t, std::string>> &points,
                              int64_t from, int64_t end, bool checkpoint, std::string &err) {
    // A checkpoint syncs the log itself: the commit before it need not.
    if (!writer.exec(checkpoint ? "PRAGMA synchronous=NORMAL; BEGIN" : "PRAGMA synchronous=FULL; BEGIN", err))
        return false;
    Stmt addPoint, mark;
    bool ok = addPoint.prepare(writer.db, "INSERT OR IGNORE INTO point(id, key) VALUES(?, ?)") &&
              mark.prepare(writer.db, "UPDATE kept SET upto = ?");
    if (!ok) err = sq.errmsg(writer.db);
    for (auto &[id, key] : points) {
        if (!ok) break;
        sq.bind_int64(addPoint.st, 1, id);
        sq.bind_text(addPoint.st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        ok = sq.step(addPoint.st) == SQLITE_DONE || (err = sq.errmsg(writer.db), false);
        sq.reset(addPoint.st);
    }
    for (const Row &r : rows)
        if (ok && r.seq >= from) ok = insert(r, err);
    if (ok) ok = dropDelivered(from, end, err);
    if (ok) {
        sq.bind_int64(mark.st, 1, from);
        ok = sq.step(mark.st) == SQLITE_DONE || (err = sq.errmsg(writer.db), false);
    }
    if (!ok) {
        std::string ignored;
        writer.exec("ROLLBACK", ignored);
        // What the rollback undid of the segments is read again from the file.
        addValue.reset();
        insertInto = -1;
        return false;
    }
    if (!writer.exec("COMMIT", err)) return false;
    {
        std::lock_guard<std::mutex> lock(mu);
        segments.clear();
        for (auto &[start, name] : writerSegments) segments.push_back(start);
    }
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
            // Only a long log is copied into the file: a copy writes each page
            // once however often the log holds it (dropped segments' pages are
            // taken again by the next ones), so a rare one costs least.
            bool checkpoint = logged + static_cast<int64_t>(rows.size()) >= kCheckpointValues;
            std::string err;
            if (commit(rows, points, from, end, checkpoint && logged > 0, err)) {
                written = end;
                removedUpTo = from;
                logged = checkpoint ? 0 : logged + static_cast<int64_t>(rows.size());
                // A checkpoint syncs the log and the file (and the next
                // commit starts a new log): its turn and the next two.
                if (checkpoint) slot += std::chrono::seconds(2 * syncS);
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
    // A file holds at most a segment's worth beyond the bound.
    impl->segmentValues = std::clamp<int64_t>(impl->maxValues / 8, 64, 65536);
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

// A segment's read statement, made the first time; null for a segment the
// writer has dropped meanwhile.
sqlite3_stmt *MqttBuffer::Impl::readerOf(int64_t start) {
    auto &slot = readers[start];
    if (!slot) {
        slot = std::make_unique<Stmt>();
        const std::string sql =
            "SELECT seq, point, ms, regs FROM " + segmentName(start) + " WHERE seq >= ? ORDER BY seq LIMIT ?";
        if (!slot->prepare(reader.db, sql.c_str())) {
            readers.erase(start);
            return nullptr;
        }
    }
    return slot->st;
}

size_t MqttBuffer::read(int64_t fromSeq, size_t max, std::vector<BufferedValue> &out) {
    Impl *m = impl_.get();
    if (!m || max == 0) return 0;
    fromSeq = std::max(fromSeq, firstSeq());
    if (fromSeq >= m->written) return 0;
    std::vector<int64_t> segments;
    {
        std::lock_guard<std::mutex> lock(m->mu);
        segments = m->segments;
    }
    // Statements of segments dropped since go.
    while (!m->readers.empty() && (segments.empty() || m->readers.begin()->first < segments.front()))
        m->readers.erase(m->readers.begin());
    auto seg = std::upper_bound(segments.begin(), segments.end(), fromSeq);
    if (seg != segments.begin()) --seg;
    size_t n = 0;
    for (; seg != segments.end() && n < max; ++seg) {
        sqlite3_stmt *st = m->readerOf(*seg);
        if (!st) continue;
        sq.bind_int64(st, 1, fromSeq);
        sq.bind_int64(st, 2, static_cast<int64_t>(max - n));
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
            fromSeq = v.seq + 1;
            out.push_back(std::move(v));
            ++n;
        }
        sq.reset(st);
    }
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
