// Shared helpers of the database tests: private lock and segment names per
// test process, removed again however the test ends, and a fixture that
// leaves the module closed and in process memory.
#ifndef MBS_TESTS_DB_FIXTURE_H
#define MBS_TESTS_DB_FIXTURE_H

#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "mbserial.h"

namespace dbtest {

// A key and a semaphore name no other test process and no gateway uses.
struct IpcNames {
    explicit IpcNames(int slot = 0)
        : key(0x40000000 | (static_cast<int>(getpid()) << 4) | slot),
          sem("/mbs_test_" + std::to_string(getpid()) + "_" + std::to_string(slot)) {
        remove();
    }
    ~IpcNames() { remove(); }
    IpcNames(const IpcNames &) = delete;
    IpcNames &operator=(const IpcNames &) = delete;

    void remove() const {
        int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        sem_unlink(sem.c_str());
    }
    // Points the library at these names.
    void use() const {
        shared_seg_key = key;
        sem_name = sem.c_str();
    }

    int key;
    std::string sem;
};

inline void resetModule() {
    MB_Close();
    freeSemaphore();
    useSharedMemory = 0;
    shared_seg_key = 48404840;
    shared_seg_mode = 0660;
    sem_name = "/mb_semaphore";
}

// Module closed before and after each test, whatever the test left.
class ClosedDb : public ::testing::Test {
protected:
    void SetUp() override { resetModule(); }
    void TearDown() override { resetModule(); }
};

// An open table of `regs` registers in process memory, all zero.
class OpenDb : public ClosedDb {
protected:
    static constexpr unsigned regs = 10;
    void SetUp() override {
        ClosedDb::SetUp();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(MB_Open(regs), 0);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(MB_Zero(), 0);
    }
};

}  // namespace dbtest

#endif
