// The run loop's name lookup with a lookup the test controls: answers,
// failures, and one that hangs until the test lets it return.
#include "base/resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

using namespace gw;

namespace {

// What the fake lookup answers, set by the test before start(). One for
// the whole program: a worker may still unlock its mutex after a test ends.
struct Fake {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;  // the lookup waits until released
    int rc = 0;
    std::vector<const char *> answers = {"192.0.2.7"};  // v4 or v6, in this order
    std::string askedHost, askedService;
    int askedFamily = -1;
    std::atomic<int> returned{0};
    std::atomic<int> released{0};
};
Fake *const fake = new Fake;  // never freed, as the workers may outlive a test

struct Answer {
    addrinfo info{};
    sockaddr_storage addr{};
};

addrinfo *answer(const char *address, addrinfo *next) {
    auto *a = new Answer;
    bool v6 = std::strchr(address, ':') != nullptr;
    a->info.ai_family = v6 ? AF_INET6 : AF_INET;
    a->info.ai_socktype = SOCK_STREAM;
    a->info.ai_addr = reinterpret_cast<sockaddr *>(&a->addr);
    a->info.ai_next = next;
    if (v6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a->addr);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &s6->sin6_addr);
        a->info.ai_addrlen = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a->addr);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &s4->sin_addr);
        a->info.ai_addrlen = sizeof *s4;
    }
    return &a->info;
}

int fakeLookup(const char *host, const char *service, const addrinfo *hints, addrinfo **out) {
    Fake &f = *fake;
    std::unique_lock<std::mutex> g(f.m);
    f.askedHost = host;
    f.askedService = service;
    f.askedFamily = hints->ai_family;
    // Bounded: a test that forgets to release fails instead of hanging.
    f.cv.wait_for(g, std::chrono::seconds(10), [&] { return !f.hold; });
    *out = nullptr;
    if (f.rc == 0)
        for (auto it = f.answers.rbegin(); it != f.answers.rend(); ++it) *out = answer(*it, *out);
    ++f.returned;
    return f.rc;
}

void fakeRelease(addrinfo *a) {
    ++fake->released;
    while (a) {
        addrinfo *next = a->ai_next;
        delete reinterpret_cast<Answer *>(a);
        a = next;
    }
}

class ResolverTest : public ::testing::Test {
protected:
    Fake &f = *fake;
    Resolver r{Resolver::Calls{fakeLookup, fakeRelease, gai_strerror}};

    void SetUp() override {
        std::lock_guard<std::mutex> g(f.m);
        f.hold = false;
        f.rc = 0;
        f.answers = {"192.0.2.7"};
        f.returned = 0;
        f.released = 0;
    }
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
    using List = std::vector<const char *>;
    struct Case {
        int rc;
        List answers;
        Resolver::State state;
        List addresses;    // what Done hands back, in order
        const char *text;  // what Failed says, before the resolver's reason
    } cases[] = {
        {0, {"192.0.2.7"}, Resolver::State::Done, {"192.0.2.7"}, ""},
        {0, {"2001:db8::5", "192.0.2.7"}, Resolver::State::Done, {"2001:db8::5", "192.0.2.7"}, ""},
        {0, {"192.0.2.7", "192.0.2.7", "192.0.2.8"}, Resolver::State::Done, {"192.0.2.7", "192.0.2.8"}, ""},
        {0,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8",
          "192.0.2.9"},
         Resolver::State::Done,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8"},
         ""},
        {0, {}, Resolver::State::Failed, {}, "cannot resolve broker.example: no IPv4 or IPv6 address"},
        {EAI_NONAME, {}, Resolver::State::Failed, {}, "cannot resolve broker.example: "},
        {EAI_AGAIN, {}, Resolver::State::Failed, {}, "cannot resolve broker.example: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers.empty() ? c.text : c.answers[0]);
        f.rc = c.rc;
        f.answers = c.answers;
        ASSERT_TRUE(start("broker.example", 8883, AF_INET6)) << lastErr;
        ASSERT_EQ(finish(), c.state);
        EXPECT_EQ(r.poll(), Resolver::State::Idle);  // collected once
        EXPECT_EQ(r.fd(), -1);
        EXPECT_EQ(f.askedHost, "broker.example");
        EXPECT_EQ(f.askedService, "8883");
        EXPECT_EQ(f.askedFamily, AF_INET6);
        if (c.state == Resolver::State::Done)
            EXPECT_EQ(r.addresses(), std::vector<std::string>(c.addresses.begin(), c.addresses.end()));
        else
            EXPECT_EQ(r.error(), std::string(c.text) + (c.rc ? gai_strerror(c.rc) : ""));
    }
    EXPECT_EQ(f.released.load(), 4);  // each list handed back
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
    {
        std::lock_guard<std::mutex> g(f.m);  // the lookup given up on may still read them
        f.answers = {"192.0.2.9"};
    }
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
