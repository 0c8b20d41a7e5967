// Opening and closing the table, its pointer views and sizes, the named lock
// and the shared segment within one process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "db_fixture.h"

using dbtest::ClosedDb;
using dbtest::IpcNames;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

struct Output {
    std::string out, err;
};

// Runs f with standard output and error captured.
template <class F>
Output captured(F f) {
    // GoogleTest allows one capture per stream at a time, so f must not start its own and calls to
    // captured must not be nested.
    CaptureStdout();
    CaptureStderr();
    f();
    Output o;
    o.err = GetCapturedStderr();
    o.out = GetCapturedStdout();
    return o;
}

// Drops the library's messages and hands back just the result, for tests that do not check the
// text.
int openQuiet(unsigned n) {
    int r = 0;
    captured([&] { r = MB_Open(n); });
    return r;
}

void closeQuiet() {
    captured([] { MB_Close(); });
}

// The kernel's own table, not IPC_STAT: qemu-user for s390x hands the mode
// back as 0 through its translation of shmid_ds.
int segmentMode(int key) {
    // Each row starts with key, id and permissions, the permissions in octal; a key without a row
    // gives -1.
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the heading
    long long k = 0, id = 0;
    int perms = 0;
    // Only the permissions are read as octal; std::dec must come back before the next row's key.
    // The getline swallows the remaining columns, so the next pass starts at a fresh row.
    while (table >> k >> id >> std::oct >> perms >> std::dec && std::getline(table, line))
        if (k == key) return perms & 0777;
    return -1;
}

// Without IPC_CREAT the lookup cannot make a segment, so a missing key gives 0. The kernel reports
// the size that was asked for, not rounded up to whole pages, which lets tests compare exact
// numbers.
size_t segmentSize(int key) {
    shmid_ds ds{};
    int id = shmget(key, 0, 0);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return ds.shm_segsz;
}

}  // namespace

using StoreTest = ClosedDb;

TEST_F(StoreTest, OpenResults) {
    // 32000 registers is the largest size accepted. A refused size prints the first line but not
    // the closing one, so the output shows how far the open got.
    struct Case {
        unsigned n;
        int result;
        const char *out;
    } cases[] = {
        {32000, 0, "Initializing MB ...\n\t... initializing MB done!\n"},
        {32001, 1, "Initializing MB ...\n"},
        {0, 3, "Initializing MB ...\n"},
        {1, 0, "Initializing MB ...\n\t... initializing MB done!\n"},
    };
    for (const auto &c : cases) {
        int r = -1;
        auto o = captured([&] { r = MB_Open(c.n); });
        EXPECT_EQ(r, c.result) << c.n;
        EXPECT_EQ(o.out, c.out) << c.n;
        EXPECT_EQ(o.err, "") << c.n;
        EXPECT_EQ(MB_GetMax(), c.result == 0 ? c.n : 0u) << c.n;
        // Closing succeeds after a refused open too. After a successful one it is needed, because
        // the next case would otherwise get 4 for a table that is already open.
        EXPECT_EQ(MB_Close(), 0);
    }
}

TEST_F(StoreTest, SecondOpenIsRefusedAndChangesNothing) {
    ASSERT_EQ(openQuiet(10), 0);
    ASSERT_EQ(MB_SetWord(9, 0x1234), 0);
    // Kept to show that the refused open neither moves nor replaces the table.
    uint16_t *table = getMBiptr(0);
    EXPECT_EQ(openQuiet(20), 4);
    EXPECT_EQ(MB_GetMax(), 10);
    EXPECT_EQ(getMBiptr(0), table);
    EXPECT_EQ(MB_GetWord(9), 0x1234);
    // The size is 2 bytes per register plus 16: 10 * 2 + 16 = 36. Had the refused open for 20
    // registers changed it, it would read 56.
    EXPECT_EQ(shared_seg_size, 36);
}

TEST_F(StoreTest, ViewsAndSizes) {
    // Seven registers are 14 bytes, a multiple of neither 4 nor 8, so the wide views must round
    // down: 3 longs use 12 bytes and 1 double uses 8. An index whose element would run past byte
    // 13 has to give null.
    ASSERT_EQ(openQuiet(7), 0);
    EXPECT_EQ(MB_GetMax(), 7);
    EXPECT_EQ(MB_GetByteMax(), 14);
    EXPECT_EQ(shared_seg_size, 30);

    auto *base = reinterpret_cast<unsigned char *>(getMBiptr(0));
    ASSERT_NE(base, nullptr);
    struct Case {
        const char *view;
        // The getters return different pointer types; wrapping them as void * lets one loop
        // compare them all with the base address.
        std::function<void *(int)> at;
        int firstInvalid;
        int elementBytes;
    } cases[] = {
        {"byte", [](int k) -> void * { return getMBcptr(k); }, 14, 1},
        {"word", [](int k) -> void * { return getMBiptr(k); }, 7, 2},
        {"long", [](int k) -> void * { return getMBlptr(k); }, 3, 4},
        {"double", [](int k) -> void * { return getMBdptr(k); }, 1, 8},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.at(0), base) << c.view;
        // The last valid element pins down the stride: long 2 must lie at base + 2 * 4 = 8 bytes,
        // which is register 4.
        EXPECT_EQ(c.at(c.firstInvalid - 1), base + (c.firstInvalid - 1) * c.elementBytes) << c.view;
        EXPECT_EQ(c.at(c.firstInvalid), nullptr) << c.view;
        EXPECT_EQ(c.at(-1), nullptr) << c.view;
        EXPECT_EQ(c.at(INT32_MIN), nullptr) << c.view;
    }
    EXPECT_EQ(getMBlptr(2), reinterpret_cast<int32_t *>(getMBiptr(4)));
    EXPECT_EQ(getMBcptr(13), reinterpret_cast<unsigned char *>(getMBiptr(6)) + 1);

    // The float view is the shadow copy's, not the table's.
    float *shadow = getMBfptr(0);
    ASSERT_NE(shadow, nullptr);
    EXPECT_NE(reinterpret_cast<unsigned char *>(shadow), base);
    EXPECT_EQ(getMBfptr(2), shadow + 2);
    // Float 3 would need bytes 12 to 15, but the shadow ends with the table's 14 bytes.
    EXPECT_EQ(getMBfptr(3), nullptr);
    EXPECT_EQ(getMBfptr(-1), nullptr);
    ASSERT_EQ(MB_Zero(), 0);
    ASSERT_EQ(MB_SetFloat(1, 4.0f), 0);
    // Setting a float writes the live table only. The shadow keeps its 0 until a change call
    // records the new value.
    EXPECT_EQ(shadow[1], 0.0f);
    // The offset is in bytes: float 1 occupies bytes 4 to 7.
    ASSERT_EQ(MB_Set(4, 0, 4), 0);
    EXPECT_EQ(MB_GetFloat(1), 0.0f);
}

TEST_F(StoreTest, ClosedModuleHasNoViews) {
    ASSERT_EQ(openQuiet(7), 0);
    EXPECT_EQ(MB_Close(), 0);
    // A second close is harmless and also returns 0.
    EXPECT_EQ(MB_Close(), 0);
    EXPECT_EQ(MB_GetMax(), 0);
    EXPECT_EQ(MB_GetByteMax(), 0);
    EXPECT_EQ(getMBcptr(0), nullptr);
    EXPECT_EQ(getMBiptr(0), nullptr);
    EXPECT_EQ(getMBlptr(0), nullptr);
    EXPECT_EQ(getMBfptr(0), nullptr);
    EXPECT_EQ(getMBdptr(0), nullptr);
}

TEST_F(StoreTest, SemaphoreLifecycleAndMessages) {
    IpcNames ipc;
    ipc.use();
    const std::string n = ipc.sem;
    // With no lock open there is nothing to free, and that counts as success.
    EXPECT_EQ(freeSemaphore(), 0);

    int r = -1;
    auto o = captured([&] { r = initializeSemaphore(); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o.out,
              "Initializing semaphore " + n + " \nSemaphore " + n + " successfully created, value at startup = 1\n");
    EXPECT_EQ(o.err, "");
    EXPECT_NE(sem_shmsegment, nullptr);
    EXPECT_EQ(useSharedMemory, 1);

    // Initializing again while the lock is open is a silent success: no message, no second handle.
    o = captured([&] { r = initializeSemaphore(); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o.out + o.err, "");

    EXPECT_EQ(freeSemaphore(), 0);
    EXPECT_EQ(sem_shmsegment, nullptr);
    // Freeing the lock does not switch back to process memory; a later MB_Open would still use the
    // shared segment unless useSharedMemory is reset.
    EXPECT_EQ(useSharedMemory, 1);

    // An existing semaphore is reused, with its current value.
    sem_t *other = sem_open(n.c_str(), O_CREAT | O_EXCL, 0600, 3u);
    ASSERT_NE(other, SEM_FAILED);
    o = captured([&] { r = initializeSemaphore(); });
    // Closes this handle only; the name and the library's own handle stay.
    sem_close(other);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o.out, "Initializing semaphore " + n + " \nSemaphore " + n + " exists, trying to reuse\nSemaphore " + n +
                         " successfully created, value at startup = 3\n");

    // A name removed behind the library's back: reported, handle closed anyway.
    sem_unlink(n.c_str());
    o = captured([&] { r = freeSemaphore(); });
    EXPECT_EQ(r, -1);
    // Error 2 is ENOENT: the name was already gone when the library tried to unlink it.
    EXPECT_EQ(o.err, "Unlinking semaphore " + n + " filed, error = 2\n");
    EXPECT_EQ(sem_shmsegment, nullptr);
}

// A lock made by a program of the other word size (its file as large as that
// program's sem_t) is refused with both named, and left to its owner.
TEST_F(StoreTest, LockOfTheOtherWordSizeIsRefused) {
    IpcNames ipc;
    ipc.use();
    // On Linux with glibc sem_t takes 32 bytes in a 64-bit program and 16 in a 32-bit one, so the
    // size tells which kind this test is.
    const bool ours64 = sizeof(sem_t) == 32;
    // glibc keeps the semaphore "/name" in the file /dev/shm/sem.name, hence the dropped leading
    // slash.
    const std::string file = "/dev/shm/sem." + ipc.sem.substr(1);
    const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The file gets the size the other kind of program would give it: 16 bytes when this one is
    // 64-bit, 32 otherwise.
    const std::string theirs(ours64 ? 16 : 32, '\0');
    ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    close(fd);

    int r = 0;
    auto o = captured([&] { r = initializeSemaphore(); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sem_shmsegment, nullptr);
    EXPECT_THAT(o.err, HasSubstr(ours64 ? "was made by a 32-bit program (sem_t of 16 bytes); this program is 64-bit "
                                          "(sem_t of 32 bytes)"
                                        : "was made by a 64-bit program (sem_t of 32 bytes); this program is 32-bit "
                                          "(sem_t of 16 bytes)"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // An unchanged size shows that the refusal did not remove the foreign lock or replace it with
    // one of our own size.
    EXPECT_EQ(static_cast<size_t>(st.st_size), theirs.size());
}

TEST_F(StoreTest, SemaphoreOpenFailure) {
    // A semaphore name may hold no slash after the first, so the open fails whatever rights the
    // test runs with.
    sem_name = "/no/such/dir";
    int r = 0;
    auto o = captured([&] { r = initializeSemaphore(); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sem_shmsegment, nullptr);
    // Shared memory is selected even though the lock could not be opened, so a caller has to check
    // the result before it opens a table.
    EXPECT_EQ(useSharedMemory, 1);
    EXPECT_THAT(o.err, HasSubstr("Could not open semaphore [/no/such/dir], error code = "));
}

// The lock and the segment get the configured mode whatever the umask.
TEST_F(StoreTest, ModeIsIndependentOfUmask) {
    // Under umask 0077 a plain creation with 0660 would end up as 0600. The second mode shows that
    // the result follows shared_seg_mode rather than a fixed value.
    const int modes[] = {0660, 0600};
    for (int slot = 0; slot < 2; ++slot) {
        const int mode = modes[slot];
        IpcNames ipc(slot);
        ipc.use();
        shared_seg_mode = mode;
        // The umask belongs to the whole process, so it is narrowed for the lock's creation alone
        // and put back at once. System V segments ignore it anyway.
        const mode_t old = umask(0077);
        captured([] { initializeSemaphore(); });
        umask(old);
        ASSERT_EQ(openQuiet(4), 0);

        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm/sem." + ipc.sem.substr(1)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << std::oct << mode;
        EXPECT_EQ(segmentMode(ipc.key), mode) << std::oct << mode;
        // Table and lock must both be released before the next slot: an open table would refuse
        // the next MB_Open, and an open lock would turn initializeSemaphore into a no-op that
        // never creates the new name.
        closeQuiet();
        freeSemaphore();
    }
}

TEST_F(StoreTest, SharedSegmentCreateReuseAndSizes) {
    IpcNames ipc;
    ipc.use();
    // initializeSemaphore normally sets this flag; setting it by hand gives a shared table that no
    // lock guards.
    useSharedMemory = 1;  // shared, without a lock
    const std::string k = std::to_string(ipc.key);

    int r = -1;
    auto o = captured([&] { r = MB_Open(10); });
    ASSERT_EQ(r, 0);
    EXPECT_THAT(o.out, HasSubstr("Shared memory allocation succeeded, name = [MBData], key = " + k + ", id = "));
    EXPECT_THAT(o.out, HasSubstr("Reset database content to 0\n"));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(segmentSize(ipc.key), 36u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(MB_GetWord(i), 0);
    ASSERT_EQ(MB_SetWord(3, 0xBEEF), 0);

    // Closing only detaches. The segment and the 0xBEEF in register 3 stay behind for the opens
    // below.
    o = captured([] { MB_Close(); });
    EXPECT_THAT(o.out, ::testing::MatchesRegex("Shared Memory 0x[0-9a-f]+ detached successfully\n"));

    // A larger table does not fit the existing segment.
    o = captured([&] { r = MB_Open(11); });
    // Eleven registers need 11 * 2 + 16 = 38 bytes and the segment has 36, so the kernel refuses
    // with EINVAL, the 22 in the message. The module stays closed.
    EXPECT_EQ(r, 4);
    EXPECT_EQ(MB_GetMax(), 0);
    EXPECT_EQ(o.err, "Shared memory with name [MBData] and key " + k +
                         " already exists, trying to reuse it\nFailed to reuse shared memory with "
                         "name [MBData] and key " +
                         k + ", errno = 22\n");

    // A smaller or equal one reuses it and finds the contents left there.
    for (unsigned n : {10u, 4u}) {
        o = captured([&] { r = MB_Open(n); });
        ASSERT_EQ(r, 0) << n;
        EXPECT_EQ(o.err, "Shared memory with name [MBData] and key " + k + " already exists, trying to reuse it\n");
        EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Reset database")));
        EXPECT_EQ(MB_GetWord(3), 0xBEEF) << n;
        closeQuiet();
    }
}

TEST_F(StoreTest, SegmentCallsDirectly) {
    // The key is passed directly, so use() is not called; the object still removes the segment
    // when the test ends.
    IpcNames ipc;
    void *p = reinterpret_cast<void *>(1);
    int id = -1;
    auto o = captured([&] { id = openSharedMemory(ipc.key, nullptr, 64, &p); });
    ASSERT_GE(id, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_THAT(o.out, HasSubstr("name = [noname]"));
    o = captured([&] { EXPECT_EQ(closeSharedMemory(p), 0); });
    o = captured([&] { EXPECT_EQ(closeSharedMemory(nullptr), -1); });
    EXPECT_EQ(o.err, "Internal error in closeSharedMemory - argument p is invalid\n");

    o = captured([&] { id = openSharedMemory(ipc.key, "X", -1, &p); });
    EXPECT_LT(id, 0);
    // p held the detached address until now, so null here shows that a failed call clears the
    // caller's pointer.
    EXPECT_EQ(p, nullptr);
    EXPECT_THAT(o.err, HasSubstr("Failed to create shared memory with name [X]"));
}

TEST_F(StoreTest, TimestampFollowsWallClock) {
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t t = current_timestamp();
    // Both values are microseconds since the epoch, so 1e6 allows one second between the two
    // readings. They are far below 2^53, so the conversion to double loses nothing.
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(now), 1e6);
}

TEST(PassThroughObjects, ZeroFilled) {
    EXPECT_EQ(sizeof PTQueue, 12u);
    // One zero buffer serves all three comparisons, so it must be at least as large as the biggest
    // of them, the mutex.
    const unsigned char zero[sizeof(pthread_mutex_t)] = {};
    EXPECT_EQ(std::memcmp(PTQueue, zero, sizeof PTQueue), 0);
    EXPECT_EQ(std::memcmp(&ptMutex, zero, sizeof ptMutex), 0);
    EXPECT_EQ(std::memcmp(&ptMutexAttr, zero, sizeof ptMutexAttr), 0);
}

namespace {
// For a lock that starts at 1, the result is 1 when free and 0 when held; -1 means the count could
// not be read.
int lockValue(sem_t *s) {
    int v = -1;
    sem_getvalue(s, &v);
    return v;
}
}  // namespace

// A host's own lock guards a table in process memory: the accessors and the
// flat lock calls take it, freeSemaphore leaves it, and it never replaces the
// named lock.
TEST_F(StoreTest, PrivateLock) {
    sem_t own;
    ASSERT_EQ(sem_init(&own, 0, 1), 0);
    ASSERT_EQ(MB_UsePrivateLock(&own), 0);
    ASSERT_EQ(openQuiet(10), 0);
    lockSemaphore();
    EXPECT_EQ(lockValue(&own), 0);
    unlockSemaphore();
    EXPECT_EQ(lockValue(&own), 1);
    EXPECT_EQ(MB_SetWord(1, 7), 0);
    // The count is back at 1, so the accessor released whatever it took; a leaked hold would leave
    // 0 and block the next call.
    EXPECT_EQ(lockValue(&own), 1);
    EXPECT_EQ(freeSemaphore(), 0);
    EXPECT_EQ(sem_shmsegment, &own);
    closeQuiet();
    // Null withdraws the private lock. The table is closed first, so no open table loses its
    // guard.
    EXPECT_EQ(MB_UsePrivateLock(nullptr), 0);
    EXPECT_EQ(sem_shmsegment, nullptr);

    IpcNames ipc;
    ipc.use();
    captured([] { initializeSemaphore(); });
    sem_t *named = sem_shmsegment;
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(MB_UsePrivateLock(&own), -1);
    // While a named lock is in place, even null is refused, so this call cannot be used to drop
    // it.
    EXPECT_EQ(MB_UsePrivateLock(nullptr), -1);
    EXPECT_EQ(sem_shmsegment, named);
    // Destroyed last, when the library no longer points to it.
    sem_destroy(&own);
}

// What a stopping host asks: who else is attached to the shared segment.
TEST_F(StoreTest, SharedUsers) {
    IpcNames ipc;
    ipc.use();
    EXPECT_EQ(MB_SharedUsers(), 0);  // no segment
    useSharedMemory = 1;
    ASSERT_EQ(openQuiet(10), 0);
    EXPECT_EQ(MB_SharedUsers(), 1);
    // The kernel counts attachments, not processes, so a second one from this process stands in
    // for another user.
    void *other = shmat(shmget(ipc.key, 0, 0), nullptr, 0);
    ASSERT_NE(other, reinterpret_cast<void *>(-1));
    EXPECT_EQ(MB_SharedUsers(), 2);
    closeQuiet();
    // The library has detached by now, so the count must be available without an attachment of its
    // own.
    EXPECT_EQ(MB_SharedUsers(), 1);
    shmdt(other);
    EXPECT_EQ(MB_SharedUsers(), 0);  // the segment stays, nobody attached
}
