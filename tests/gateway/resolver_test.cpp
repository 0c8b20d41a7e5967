// The run loop's name lookup with a lookup the test controls: answers,
// failures, and one that hangs until the test lets it return.
#include "resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

using namespace gw;

namespace {

// What the fake lookup answers, set by the test before start().
struct Fake {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;  // the lookup waits until released
    int rc = 0;
    int family = AF_INET;
    const char *address = "192.0.2.7";
    std::string askedHost, askedService;
    int askedFamily = -1;
    std::atomic<int> returned{0};
    std::atomic<int> released{0};
};
Fake *fake = nullptr;

struct Answer {
    addrinfo info{};
    sockaddr_storage addr{};
};

int fakeLookup(const char *host, const char *service, const addrinfo *hints, addrinfo **out) {
    Fake &f = *fake;
    std::unique_lock<std::mutex> g(f.m);
    f.askedHost = host;
    f.askedService = service;
    f.askedFamily = hints->ai_family;
    // Bounded: a test that forgets to release fails instead of hanging.
    f.cv.wait_for(g, std::chrono::seconds(10), [&] { return !f.hold; });
    ++f.returned;
    if (f.rc != 0) return f.rc;
    auto *a = new Answer;
    a->info.ai_family = f.family;
    a->info.ai_socktype = SOCK_STREAM;
    a->info.ai_addr = reinterpret_cast<sockaddr *>(&a->addr);
    if (f.family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a->addr);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, f.address, &s6->sin6_addr);
        a->info.ai_addrlen = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a->addr);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, f.address, &s4->sin_addr);
        a->info.ai_addrlen = sizeof *s4;
    }
    *out = &a->info;
    return 0;
}

void fakeRelease(addrinfo *a) {
    ++fake->released;
    delete reinterpret_cast<Answer *>(a);
}

class ResolverTest : public ::testing::Test {
protected:
    Fake f;
    Resolver r{Resolver::Calls{fakeLookup, fakeRelease, gai_strerror}};

    void SetUp() override { fake = &f; }
    void TearDown() override {
        release();
        // The workers hold no pointer to the test once they have returned.
        for (int i = 0; i < 1000 && f.returned.load() < started; ++i) waitReadable(-1, 10);
        ASSERT_EQ(f.returned.load(), started);
    }

    int started = 0;
    bool start(const std::string &host, int port = 1883, int family = AF_UNSPEC) {
        std::string err;
        bool ok = r.start(host, port, family, err);
        if (ok) ++started;
        lastErr = err;
        return ok;
    }
    std::string lastErr;

    void hold() {
        std::lock_guard<std::mutex> g(f.m);
        f.hold = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(f.m);
            f.hold = false;
        }
        f.cv.notify_all();
    }
    static bool waitReadable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, fd < 0 ? 0 : 1, ms) == 1;
    }
    // The loop's view: poll the descriptor, then collect.
    Resolver::State finish() {
        EXPECT_TRUE(waitReadable(r.fd(), 5000));
        return r.poll();
    }
};

TEST_F(ResolverTest, AnswersTheFirstAddressOrSaysWhy) {
    struct Case {
        int rc, family;
        const char *address;
        Resolver::State state;
        const char *text;  // the address, or what the error holds
    } cases[] = {
        {0, AF_INET, "192.0.2.7", Resolver::State::Done, "192.0.2.7"},
        {0, AF_INET6, "2001:db8::5", Resolver::State::Done, "2001:db8::5"},
        {EAI_NONAME, AF_INET, "", Resolver::State::Failed, "cannot resolve broker.example: "},
        {EAI_AGAIN, AF_INET, "", Resolver::State::Failed, "cannot resolve broker.example: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        f.rc = c.rc;
        f.family = c.family;
        f.address = c.address;
        ASSERT_TRUE(start("broker.example", 8883, AF_INET6)) << lastErr;
        ASSERT_EQ(finish(), c.state);
        EXPECT_EQ(r.poll(), Resolver::State::Idle);  // collected once
        EXPECT_EQ(r.fd(), -1);
        EXPECT_EQ(f.askedHost, "broker.example");
        EXPECT_EQ(f.askedService, "8883");
        EXPECT_EQ(f.askedFamily, AF_INET6);
        if (c.state == Resolver::State::Done) {
            EXPECT_EQ(r.address(), c.text);
        } else {
            EXPECT_EQ(r.error(), std::string(c.text) + gai_strerror(c.rc));
        }
    }
    EXPECT_EQ(f.released.load(), 2);  // each answer handed back
}

TEST_F(ResolverTest, AHangingLookupNeitherBlocksNorPilesUpThreads) {
    hold();
    ASSERT_TRUE(start("slow.example")) << lastErr;
    EXPECT_EQ(r.poll(), Resolver::State::Running);
    EXPECT_FALSE(waitReadable(r.fd(), 0));
    // A new attempt while the first hangs gives the first up and is refused
    // until its thread returns: one thread per resolver, whatever the loop does.
    EXPECT_FALSE(start("other.example"));
    EXPECT_NE(lastErr.find("slow.example"), std::string::npos) << lastErr;
    EXPECT_EQ(r.fd(), -1);
    EXPECT_EQ(r.poll(), Resolver::State::Idle);

    release();
    for (int i = 0; i < 500 && f.returned.load() < 1; ++i) waitReadable(-1, 10);
    ASSERT_EQ(f.returned.load(), 1);
    // The answer given up on never shows; the next lookup is its own.
    f.address = "192.0.2.9";
    bool ok = false;
    for (int i = 0; i < 500 && !ok; ++i) ok = start("other.example") || (waitReadable(-1, 10), false);
    ASSERT_TRUE(ok) << lastErr;
    ASSERT_EQ(finish(), Resolver::State::Done);
    EXPECT_EQ(r.address(), "192.0.2.9");
    EXPECT_EQ(f.askedHost, "other.example");
}

TEST_F(ResolverTest, DestroyedWhileTheLookupHangs) {
    hold();
    {
        Resolver gone{Resolver::Calls{fakeLookup, fakeRelease, gai_strerror}};
        std::string err;
        ASSERT_TRUE(gone.start("slow.example", 1883, AF_UNSPEC, err)) << err;
        ++started;
    }
    // The worker returns into memory of its own (ASan and TSan watch this).
    release();
}

TEST(ResolverReal, LocalhostResolves) {
    Resolver r;
    std::string err;
    ASSERT_TRUE(r.start("localhost", 1883, AF_INET, err)) << err;
    pollfd p{r.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(r.poll(), Resolver::State::Done) << r.error();
    EXPECT_EQ(r.address(), "127.0.0.1");
}

}  // namespace
