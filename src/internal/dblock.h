// The database lock as a scope guard, for modules that copy through the
// pointer views (getMBiptr and friends) and must bracket the copy themselves.
// The lock is not recursive: never call a database accessor while holding it.
#ifndef MBS_INTERNAL_DBLOCK_H
#define MBS_INTERNAL_DBLOCK_H

#include <semaphore.h>

#include "mbserial.h"

namespace mbs {
namespace detail {

// Waits for the semaphore when the fast attempt failed: retries after
// signals, warns once on stderr when the wait grows long, keeps waiting.
// False only for a semaphore the system calls invalid.
bool lockWaitSlow(sem_t *sem) noexcept;

// Waits at most `us` microseconds, retrying after signals; false when the
// lock was not obtained in that time (or the system calls it invalid).
bool lockWaitFor(sem_t *sem, long long us) noexcept;

// How long a wait lasts before the warning (microseconds).
extern long long lockWarnAfterUs;

// Takes the lock if one is open; returns the semaphore taken, or null.
inline sem_t *lockAcquire() noexcept {
    sem_t *sem = sem_shmsegment;
    if (sem == nullptr) return nullptr;
    if (sem_trywait(sem) == 0 || lockWaitSlow(sem)) return sem;
    return nullptr;
}

inline void lockRelease(sem_t *held) noexcept {
    if (held != nullptr) sem_post(held);
}

}  // namespace detail

// Holds the database lock (when one is open) for its scope. It releases the
// semaphore it took, so a concurrent freeSemaphore cannot unbalance another.
class DbLock {
public:
    DbLock() noexcept : held_(detail::lockAcquire()) {}
    ~DbLock() { detail::lockRelease(held_); }
    DbLock(const DbLock &) = delete;
    DbLock &operator=(const DbLock &) = delete;

private:
    sem_t *held_;
};

}  // namespace mbs

#endif
