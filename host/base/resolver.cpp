/*
 * Runs a name lookup on a detached thread and brings the answer back through a Job that both sides
 * hold by shared_ptr. start() creates the Job with its eventfd, work() fills it under the Job's
 * mutex and then signals the eventfd, and poll() moves the answer into the resolver. Giving up
 * only moves the Job from job_ to dropped_; start() refuses a new lookup until that Job has
 * finished. The resolver's own members have no lock: the worker touches the Job alone.
 */
#include "base/resolver.hpp"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace gw {

// What the worker and the loop share. The worker keeps it alive until it
// returns, so a lookup given up on writes to its own descriptor and memory,
// never to the resolver's.
struct Resolver::Job {
    // Guards the fields below except efd, which is set before the thread starts and not changed
    // afterwards.
    std::mutex m;
    bool finished = false;
    bool ok = false;
    std::vector<std::string> addresses;
    std::string reason;
    int efd = -1;

    // Runs when the last holder lets go, so the descriptor stays open while the worker may still
    // write to it.
    ~Job() {
        if (efd >= 0) close(efd);
    }
    bool isFinished() {
        std::lock_guard<std::mutex> g(m);
        return finished;
    }
};

namespace {

std::string numeric(const addrinfo *a) {
    char text[INET6_ADDRSTRLEN] = "";
    const void *at = nullptr;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
        at = &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6))
        at = &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr;
    if (!at || !inet_ntop(a->ai_family, at, text, sizeof text)) return {};
    return text;
}

void work(std::shared_ptr<Resolver::Job> job, Resolver::Calls calls, std::string host, std::string service,
          int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = calls.lookup(host.c_str(), service.c_str(), &hints, &list);
    std::vector<std::string> found;
    std::string reason;
    if (rc != 0) {
        // For EAI_SYSTEM the cause is in errno, so it is read before any other call can overwrite
        // it.
        reason = rc == EAI_SYSTEM ? std::strerror(errno) : calls.reason(rc);
    } else {
        for (const addrinfo *a = list; a && found.size() < Resolver::kMaxAddresses; a = a->ai_next) {
            std::string text = numeric(a);
            // Repeats are dropped and the order is kept: answers A, A, B give A, B.
            if (!text.empty() && std::find(found.begin(), found.end(), text) == found.end())
                found.push_back(std::move(text));
        }
        if (found.empty()) reason = "no IPv4 or IPv6 address";
    }
    if (list) calls.release(list);
    std::lock_guard<std::mutex> g(job->m);
    job->ok = !found.empty();
    job->addresses = std::move(found);
    job->reason = std::move(reason);
    job->finished = true;
    // Signalled after finished is set and still under the lock, so a loop woken by it cannot read
    // Running.
    uint64_t one = 1;
    // An eventfd write of 1 cannot block or fail short of overflow.
    [[maybe_unused]] ssize_t n = write(job->efd, &one, sizeof one);
}

}  // namespace

Resolver::Resolver() : Resolver(Calls{}) {}
Resolver::Resolver(const Calls &calls) : calls_(calls) {}
Resolver::~Resolver() { cancel(); }

bool Resolver::start(const std::string &host, int port, int family, std::string &err) {
    cancel();
    if (dropped_ && !dropped_->isFinished())
        return err = "the lookup of " + host_ + " given up on has not returned yet", false;
    dropped_.reset();
    auto job = std::make_shared<Job>();
    job->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->efd < 0) return err = std::string("cannot look up ") + host + ": " + std::strerror(errno), false;
    try {
        std::thread(work, job, calls_, host, std::to_string(port), family).detach();
    } catch (const std::system_error &e) {
        return err = "cannot look up " + host + ": " + e.what(), false;
    }
    host_ = host;
    job_ = std::move(job);
    return true;
}

void Resolver::cancel() {
    if (!job_) return;
    // dropped_ is empty here, because start() clears it before it sets job_; no unfinished Job is
    // lost.
    dropped_ = std::move(job_);
}

int Resolver::fd() const { return job_ ? job_->efd : -1; }

Resolver::State Resolver::poll() {
    if (!job_) return State::Idle;
    {
        std::lock_guard<std::mutex> g(job_->m);
        if (!job_->finished) return State::Running;
    }
    // Taking job_ makes the resolver idle and fd() -1. The worker is done with the fields once
    // finished is seen, so they are read without the lock.
    std::shared_ptr<Job> job = std::move(job_);
    if (!job->ok) {
        error_ = "cannot resolve " + host_ + ": " + job->reason;
        return State::Failed;
    }
    addresses_ = std::move(job->addresses);
    return State::Done;
}

}  // namespace gw
