// Register database: the table, the shadow copy, the named lock, the shared
// segment, the size queries and the pointer views.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/dblock.h"
#include "internal/mbdata.h"
#include "mbserial.h"

// ---- exported settings and objects ------------------------------------------

sem_t *sem_shmsegment = nullptr;
int useSharedMemory = 0;
int shared_seg_size = 0;
int shared_seg_key = 48404840;
// Owner and group only: a world-writable segment would let every user of the
// device write the plant's registers.
int shared_seg_mode = 0660;
const char *sem_name = "/mb_semaphore";

unsigned char PTQueue[12] = {};
pthread_mutex_t ptMutex = {};
pthread_mutexattr_t ptMutexAttr = {};

namespace mbs::db {
Store store;
}

namespace {

using mbs::db::store;

constexpr const char *defaultSemName = "/mb_semaphore";
constexpr const char *segmentLabel = "MBData";

// The lock lockSemaphore took and unlockSemaphore is to release: only a hold
// that was obtained is ever released, so a failed or abandoned wait cannot
// raise the semaphore past 1 and let two holders in.
std::atomic<sem_t *> flatHold{nullptr};

// The caller's lock MB_UsePrivateLock installed, or null: freeSemaphore is
// for the named lock only.
sem_t *privateLock = nullptr;

// The name the open lock was created under, kept so that freeSemaphore
// unlinks that one even if the host changes sem_name meanwhile.
char lockName[256] = "/mb_semaphore";

mode_t accessMode() { return static_cast<mode_t>(shared_seg_mode) & 0777; }

// glibc keeps a named semaphore as the file /dev/shm/sem.NAME; false when
// the name does not fit.
using SemPath = char[sizeof lockName + 16];
bool semaphorePath(const char *name, SemPath &path) {
    const char *bare = name[0] == '/' ? name + 1 : name;
    int len = std::snprintf(path, sizeof path, "/dev/shm/sem.%s", bare);
    return len > 0 && static_cast<size_t>(len) < sizeof path;
}

// sem_open applies the process umask to the mode and a semaphore has no
// descriptor to fchmod, so the mode is set on the file right after creation.
// Until then the umask can only have made it stricter.
void applySemaphoreMode(const char *name, mode_t mode) {
    SemPath path;
    if (semaphorePath(name, path)) chmod(path, mode);
}

const char *abiOf(long long semSize) { return semSize == 16 ? "32-bit" : semSize == 32 ? "64-bit" : "unknown"; }

// The semaphore's file is as large as its creator's sem_t: 16 bytes in a
// 32-bit program, 32 in a 64-bit one, and the two keep the count in
// different places. Shared between them the lock would let two holders in
// or none, so a lock made by the other kind is refused. A file that cannot
// be looked at gives no reason to refuse.
bool sameLockLayout(const char *name) {
    SemPath path;
    struct stat st {};
    if (!semaphorePath(name, path) || stat(path, &st) != 0) return true;
    const auto theirs = static_cast<long long>(st.st_size);
    const auto ours = static_cast<long long>(sizeof(sem_t));
    if (theirs == ours) return true;
    std::fprintf(stderr,
                 "Semaphore %s was made by a %s program (sem_t of %lld bytes); this program is %s (sem_t of %lld "
                 "bytes): 32-bit and 64-bit programs cannot share the database lock\n",
                 name, abiOf(theirs), theirs, abiOf(ours), ours);
    return false;
}

void reportDetach(void *address, bool ok) {
    auto value = reinterpret_cast<uintptr_t>(address);
    if (ok)
        std::printf("Shared Memory 0x%" PRIxPTR " detached successfully\n", value);
    else
        std::fprintf(stderr, "Shared Memory 0x%" PRIxPTR " failed to detach\n", value);
}

int detachSegment(void *address) {
    bool ok = shmdt(address) == 0;
    reportDetach(address, ok);
    return ok ? 0 : -1;
}

// Releases table and shadow copy as they were obtained; the caller holds
// the lock.
void releaseStore() {
    if (store.data != nullptr) {
        if (store.shared)
            detachSegment(store.data);
        else
            std::free(store.data);
    }
    std::free(store.last);
    store = {};
}

long long monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Wall-clock deadlines are epoch times: past 2038 they need a 64-bit time_t,
// which the build asks for on 32-bit targets.
static_assert(sizeof(time_t) >= 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

timespec toTimespec(long long us) {
    return timespec{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
}

// One timed wait until a monotonic deadline (microseconds): 0, or the error.
// ThreadSanitizer does not see sem_clockwait, so its builds wait on the
// wall clock through sem_timedwait, which it does see.
int waitUntil(sem_t *sem, long long deadlineUs) {
#if MBS_LOCK_TIMEDWAIT
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long wallUs = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    const timespec at = toTimespec(wallUs + (deadlineUs - monotonicUs()));
    const int rc = sem_timedwait(sem, &at);
#else
    const timespec at = toTimespec(deadlineUs);
    const int rc = sem_clockwait(sem, CLOCK_MONOTONIC, &at);
#endif
    return rc == 0 ? 0 : errno;
}

// Waits until the deadline, retrying after signals: 0, ETIMEDOUT or the error.
int waitRetrying(sem_t *sem, long long deadlineUs) {
    for (;;) {
        const int err = waitUntil(sem, deadlineUs);
        if (err != EINTR) return err;
    }
}

bool lockFailed(int err) {
    std::fprintf(stderr, "Database lock %s failed, error code = %d; access goes on unlocked\n", lockName, err);
    return false;
}

}  // namespace

namespace mbs::detail {

long long lockWarnAfterUs = 5000000;

// The lock must be obtained before an accessor goes on, so both waits retry
// after signals and the second one has no end: a lock that never comes back
// means a process died holding it, which only the operator can settle.
bool lockWaitSlow(sem_t *sem) noexcept {
    const int err = waitRetrying(sem, monotonicUs() + lockWarnAfterUs);
    if (err == 0) return true;
    if (err != ETIMEDOUT) return lockFailed(err);
    std::fprintf(stderr,
                 "Database lock %s not obtained after %lld ms: a process may have died holding "
                 "it. Still waiting. To recover, stop every process that uses the database and "
                 "remove the lock (rm /dev/shm/sem.%s).\n",
                 lockName, lockWarnAfterUs / 1000, lockName[0] == '/' ? lockName + 1 : lockName);
    for (;;) {
        if (sem_wait(sem) == 0) return true;
        if (errno != EINTR) return lockFailed(errno);
    }
}

bool lockWaitFor(sem_t *sem, long long us) noexcept {
    const int err = waitRetrying(sem, monotonicUs() + us);
    if (err == 0) return true;
    if (err != ETIMEDOUT) lockFailed(err);
    return false;
}

}  // namespace mbs::detail

// ---- lock --------------------------------------------------------------------

extern "C" MBS_API int initializeSemaphore(void) {
    useSharedMemory = 1;
    if (sem_shmsegment != nullptr) return 0;

    const char *name = sem_name != nullptr ? sem_name : defaultSemName;
    std::printf("Initializing semaphore %s \n", name);
    if (std::strlen(name) >= sizeof lockName) {
        std::fprintf(stderr, "Could not open semaphore [%s], error code = %d\n", name, ENAMETOOLONG);
        return -1;
    }
    std::strcpy(lockName, name);

    const mode_t mode = accessMode();
    sem_t *sem = sem_open(lockName, O_CREAT | O_EXCL, mode, 1u);
    if (sem != SEM_FAILED) {
        applySemaphoreMode(lockName, mode);
    } else if (errno == EEXIST) {
        std::printf("Semaphore %s exists, trying to reuse\n", lockName);
        sem = sem_open(lockName, O_CREAT, mode, 1u);
    }
    if (sem == SEM_FAILED) {
        std::fprintf(stderr, "Could not open semaphore [%s], error code = %d\n", lockName, errno);
        return -1;
    }
    if (!sameLockLayout(lockName)) {
        sem_close(sem);
        return -1;
    }
    sem_shmsegment = sem;

    int value = 0;
    if (sem_getvalue(sem, &value) != 0) {
        std::fprintf(stderr, "Semaphore %s created, but get value at startup failed, error = %d\n", lockName, errno);
        return -2;
    }
    std::printf("Semaphore %s successfully created, value at startup = %d\n", lockName, value);
    return 0;
}

extern "C" MBS_API int freeSemaphore(void) {
    if (sem_shmsegment == nullptr || sem_shmsegment == privateLock) return 0;
    int result = 0;
    if (sem_unlink(lockName) != 0) {
        std::fprintf(stderr, "Unlinking semaphore %s filed, error = %d\n", lockName, errno);
        result = -1;
    }
    if (sem_close(sem_shmsegment) != 0) {
        std::fprintf(stderr, "Closing semaphore %s filed, error = %d\n", lockName, errno);
        result = -2;
    }
    sem_t *closed = sem_shmsegment;
    flatHold.compare_exchange_strong(closed, nullptr);  // a hold dies with its handle
    sem_shmsegment = nullptr;
    return result;
}

extern "C" MBS_API void lockSemaphore(void) {
    if (sem_t *sem = mbs::detail::lockAcquire()) flatHold.store(sem);
}

extern "C" MBS_API int lockSemaphoreWithin(int ms) {
    sem_t *sem = sem_shmsegment;
    if (sem == nullptr) return 0;
    const long long us = ms > 0 ? ms * 1000LL : 0;
    if (sem_trywait(sem) != 0 && !mbs::detail::lockWaitFor(sem, us)) return -1;
    flatHold.store(sem);
    return 0;
}

extern "C" MBS_API void unlockSemaphore(void) { mbs::detail::lockRelease(flatHold.exchange(nullptr)); }

extern "C" MBS_API int MB_UsePrivateLock(sem_t *lock) {
    if (sem_shmsegment != nullptr && sem_shmsegment != privateLock) return -1;
    sem_t *old = privateLock;
    flatHold.compare_exchange_strong(old, nullptr);  // a hold dies with its lock
    privateLock = lock;
    sem_shmsegment = lock;
    return 0;
}

// ---- shared segment ----------------------------------------------------------

extern "C" MBS_API int openSharedMemory(int key, const char *name, int size, void **out) {
    const char *label = name != nullptr ? name : "noname";
    if (out == nullptr) {
        std::fprintf(stderr, "Internal error in openSharedMemory - argument out is invalid\n");
        return -1;
    }
    *out = nullptr;
    if (size < 0) {
        std::fprintf(stderr, "Failed to create shared memory with name [%s] and key %d, error code %d\n", label, key,
                     EINVAL);
        return -1;
    }
    const auto bytes = static_cast<size_t>(size);
    const int mode = static_cast<int>(accessMode());

    bool created = true;
    int id = shmget(key, bytes, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0 && errno == EEXIST) {
        std::fprintf(stderr, "Shared memory with name [%s] and key %d already exists, trying to reuse it\n", label,
                     key);
        created = false;
        id = shmget(key, bytes, IPC_CREAT | mode);
        if (id < 0) {
            std::fprintf(stderr, "Failed to reuse shared memory with name [%s] and key %d, errno = %d\n", label, key,
                         errno);
            return id;
        }
    } else if (id < 0) {
        std::fprintf(stderr, "Failed to create shared memory with name [%s] and key %d, error code %d\n", label, key,
                     errno);
        return id;
    }

    std::printf("Shared memory allocation succeeded, name = [%s], key = %d, id = %d\n", label, key, id);
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        std::fprintf(stderr, "Could not attach to shared memory %s", label);
        return -1;
    }
    *out = address;
    if (created) {
        std::puts("Reset database content to 0");
        std::memset(address, 0, bytes);
    }
    return id;
}

extern "C" MBS_API int closeSharedMemory(void *address) {
    if (address == nullptr) {
        std::fprintf(stderr, "Internal error in closeSharedMemory - argument p is invalid\n");
        return -1;
    }
    return detachSegment(address);
}

extern "C" MBS_API int MB_SharedUsers(void) {
    shmid_ds ds{};
    const int id = shmget(shared_seg_key, 0, 0);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_nattch > INT_MAX ? INT_MAX : static_cast<int>(ds.shm_nattch);
}

// ---- open and close ----------------------------------------------------------

extern "C" MBS_API int MB_Open(unsigned int n) {
    std::puts("Initializing MB ...");
    if (n > mbs::db::maxRegisters) return MB_OPEN_TOO_LARGE;
    if (n == 0) return MB_OPEN_EMPTY;
    if (mbs::db::isOpen()) return MB_OPEN_BUSY;

    int result = MB_OPEN_OK;
    {
        mbs::DbLock lock;
        const size_t bytes = (n + mbs::db::spareRegisters) * 2;
        // Zero-filled although nothing promises defined contents: nothing
        // then reads memory that was never written.
        auto *shadow = static_cast<unsigned char *>(std::calloc(bytes, 1));
        shared_seg_size = static_cast<int>(bytes);

        const bool shared = useSharedMemory != 0;
        unsigned char *table = nullptr;
        int provisional = MB_OPEN_OK;
        if (!shared) {
            table = static_cast<unsigned char *>(std::calloc(bytes, 1));
        } else {
            void *address = nullptr;
            if (openSharedMemory(shared_seg_key, segmentLabel, static_cast<int>(bytes), &address) < 0)
                provisional = MB_OPEN_BUSY;
            table = static_cast<unsigned char *>(address);
        }

        store = {table, shadow, static_cast<uint16_t>(n), shared};
        if (table == nullptr || shadow == nullptr) {
            result = provisional != MB_OPEN_OK ? provisional : MB_OPEN_NO_MEMORY;
            releaseStore();
        }
    }
    std::puts("\t... initializing MB done!");
    return result;
}

extern "C" MBS_API int MB_Close(void) {
    mbs::DbLock lock;
    releaseStore();
    return 0;
}

// ---- sizes and views -----------------------------------------------------------

extern "C" MBS_API uint16_t MB_GetMax(void) { return store.regs; }

extern "C" MBS_API uint16_t MB_GetByteMax(void) { return static_cast<uint16_t>(2 * store.regs); }

extern "C" MBS_API unsigned char *getMBcptr(int k) {
    if (!mbs::db::isOpen() || !mbs::db::inView(k, mbs::db::byteCount())) return nullptr;
    return store.data + k;
}

extern "C" MBS_API uint16_t *getMBiptr(int k) {
    if (!mbs::db::isOpen() || !mbs::db::inView(k, mbs::db::wordCount())) return nullptr;
    return reinterpret_cast<uint16_t *>(store.data + mbs::db::wordAt(k));
}

extern "C" MBS_API int32_t *getMBlptr(int k) {
    if (!mbs::db::isOpen() || !mbs::db::inView(k, mbs::db::longCount())) return nullptr;
    return reinterpret_cast<int32_t *>(store.data + mbs::db::longAt(k));
}

// The float view points into the shadow copy, not the live table.
extern "C" MBS_API float *getMBfptr(int k) {
    if (store.last == nullptr || !mbs::db::inView(k, mbs::db::longCount())) return nullptr;
    return reinterpret_cast<float *>(store.last + mbs::db::longAt(k));
}

extern "C" MBS_API double *getMBdptr(int k) {
    if (!mbs::db::isOpen() || !mbs::db::inView(k, mbs::db::doubleCount())) return nullptr;
    return reinterpret_cast<double *>(store.data + mbs::db::doubleAt(k));
}

extern "C" MBS_API int64_t current_timestamp(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
