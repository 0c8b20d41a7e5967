// A lock that is not obtained is never released: neither a wait the system
// fails nor a bounded wait that gives up lets unlockSemaphore post a lock
// somebody else holds. The system's waits are replaced in this binary so that
// they can be made to fail; a real semaphore cannot be.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "db_fixture.h"

namespace {

std::atomic<bool> failWaits{false};

template <class F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The blocking waits the lock uses, failing with EINVAL on demand.
extern "C" int sem_wait(sem_t *sem) {
    static auto next = real<int (*)(sem_t *)>("sem_wait");
    if (failWaits) return errno = EINVAL, -1;
    return next(sem);
}
extern "C" int sem_timedwait(sem_t *sem, const timespec *at) {
    static auto next = real<int (*)(sem_t *, const timespec *)>("sem_timedwait");
    if (failWaits) return errno = EINVAL, -1;
    return next(sem, at);
}
extern "C" int sem_clockwait(sem_t *sem, clockid_t clock, const timespec *at) {
    static auto next = real<int (*)(sem_t *, clockid_t, const timespec *)>("sem_clockwait");
    if (failWaits) return errno = EINVAL, -1;
    return next(sem, clock, at);
}

namespace {

class LockNotObtained : public dbtest::ClosedDb {
protected:
    void SetUp() override {
        ClosedDb::SetUp();
        ipc.use();
        ::testing::internal::CaptureStdout();
        const int rc = initializeSemaphore();
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        // Another party holds the lock from here on.
        ASSERT_EQ(sem_trywait(sem_shmsegment), 0);
    }
    void TearDown() override {
        failWaits = false;
        if (value() == 0) sem_post(sem_shmsegment);  // the other party's hold
        ClosedDb::TearDown();
    }
    static int value() {
        int v = -1;
        sem_getvalue(sem_shmsegment, &v);
        return v;
    }
    dbtest::IpcNames ipc;
};

TEST_F(LockNotObtained, FailedWaitReleasesNothing) {
    failWaits = true;
    ::testing::internal::CaptureStderr();
    // On another thread, as a second user of the process would.
    std::thread([] {
        lockSemaphore();
        unlockSemaphore();
    }).join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(ipc.sem), std::string::npos) << err;
    EXPECT_EQ(value(), 0) << "the other party's hold was released";
}

TEST_F(LockNotObtained, BoundedWaitGivesUpAndReleasesNothing) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lockSemaphoreWithin(20), -1);
    ::testing::internal::GetCapturedStderr();
    unlockSemaphore();
    EXPECT_EQ(value(), 0);

    ASSERT_EQ(sem_post(sem_shmsegment), 0);  // the other party lets go
    EXPECT_EQ(lockSemaphoreWithin(20), 0);
    EXPECT_EQ(value(), 0);
    unlockSemaphore();
    unlockSemaphore();  // one release for one hold
    EXPECT_EQ(value(), 1);
}

TEST(LockWithin, NoLockOpenIsNothingToWaitFor) {
    dbtest::resetModule();
    EXPECT_EQ(lockSemaphoreWithin(0), 0);
    unlockSemaphore();
}

}  // namespace
