// Name lookup for the run loop. getaddrinfo waits on the network's resolver
// for as long as it likes, so it runs on a worker thread of its own; the
// loop polls a descriptor that turns readable when the answer is in, and
// takes the first numeric address or the resolver's reason. One lookup per
// Resolver at a time: a lookup given up on (superseded, timed out, stopped)
// keeps its thread until getaddrinfo returns, and no new one starts before,
// so a resolver that hangs costs one thread, not one per attempt.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

namespace gw {

class Resolver {
public:
    using Lookup = int (*)(const char *host, const char *service, const addrinfo *hints, addrinfo **out);
    using Release = void (*)(addrinfo *);
    using Reason = const char *(*)(int rc);

    // The lookup calls are replaceable so that a test can make one that
    // hangs or fails; they are called on the worker thread.
    struct Calls {
        Lookup lookup = ::getaddrinfo;
        Release release = ::freeaddrinfo;
        Reason reason = ::gai_strerror;
    };

    enum class State { Idle, Running, Done, Failed };

    Resolver();
    explicit Resolver(const Calls &calls);
    ~Resolver();  // gives up a running lookup
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // Starts looking up host for a stream connection to port; family is
    // AF_UNSPEC, AF_INET or AF_INET6. A lookup still running is given up
    // first. False with the reason when no lookup could start (the thread
    // of one given up on has not returned yet, or no thread could be made).
    bool start(const std::string &host, int port, int family, std::string &err);
    // Forgets the lookup; its thread finishes on its own.
    void cancel();

    // Readable while a finished lookup waits to be collected; -1 when no
    // lookup is running.
    int fd() const;
    // Collects a finished lookup: Running until the answer is in, then Done
    // or Failed once (the resolver is Idle again after that).
    State poll();
    // What the last Done gave: the numeric addresses ("192.0.2.1", "::1")
    // in the resolver's order, at least one, at most kMaxAddresses.
    const std::vector<std::string> &addresses() const { return addresses_; }
    const std::string &address() const { return addresses_.front(); }
    // What the last Failed gave: the host and the resolver's reason.
    const std::string &error() const { return error_; }
    const std::string &host() const { return host_; }

    static constexpr size_t kMaxAddresses = 8;

    struct Job;

private:
    Calls calls_;
    std::shared_ptr<Job> job_;      // the lookup running for us
    std::shared_ptr<Job> dropped_;  // one given up on, until its thread returns
    std::string host_, error_;
    std::vector<std::string> addresses_{std::string()};
};

}  // namespace gw
