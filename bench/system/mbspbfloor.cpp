// The Sparkplug B benchmark's peers, on protobuf-c and libmosquitto linked
// directly (they are not the gateway):
//
//   mbspbfloor count PORT
//       subscribes to spBv1.0/# on 127.0.0.1:PORT and counts what arrives;
//       prints "ready" once subscribed, "birth" at each NBIRTH, and on each
//       line read from stdin "count <data messages> <metrics in them>".
//   mbspbfloor publish PORT MESSAGES METRICS [GAP_MS]
//       the floor: connects, prints "ready", and at a line from stdin
//       builds and publishes MESSAGES data payloads of METRICS metrics each
//       (UInt16 by alias with their times, as the gateway's NDATA), then
//       prints "done" once all are written. GAP_MS: a pause after each
//       message (0, the default: back to back), for the floor at the
//       gateway's rhythm of one message a scan.
#include <mosquitto.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sparkplug.pb-c.h"

namespace {

uint64_t unixMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

struct Counts {
    unsigned long messages = 0, metrics = 0;
    bool subscribed = false;
};

void onMessage(mosquitto *, void *o, const mosquitto_message *m) {
    Counts &c = *static_cast<Counts *>(o);
    std::string topic = m->topic ? m->topic : "";
    if (topic == "spBv1.0/probe") {
        if (!c.subscribed) std::printf("ready\n");
        c.subscribed = true;
        std::fflush(stdout);
        return;
    }
    if (topic.find("/NBIRTH/") != std::string::npos) {
        std::printf("birth\n");
        std::fflush(stdout);
        return;
    }
    if (topic.find("/NDATA/") == std::string::npos && topic.find("/DDATA/") == std::string::npos) return;
    Mbgw__Spb__Payload *p =
        mbgw__spb__payload__unpack(nullptr, static_cast<size_t>(m->payloadlen), static_cast<uint8_t *>(m->payload));
    if (!p) return;
    ++c.messages;
    c.metrics += p->n_metrics;
    mbgw__spb__payload__free_unpacked(p, nullptr);
}

// Steps the client until stdin has a line (or the time is up).
bool stepUntilLine(mosquitto *mosq, int timeoutMs, std::string &line) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        pollfd fds[2] = {{mosquitto_socket(mosq), POLLIN, 0}, {0, POLLIN, 0}};
        if (mosquitto_want_write(mosq)) fds[0].events |= POLLOUT;
        if (poll(fds, 2, 10) < 0) return false;
        if (fds[0].revents & POLLIN) mosquitto_loop_read(mosq, 1);
        if (fds[0].revents & POLLOUT) mosquitto_loop_write(mosq, 1);
        mosquitto_loop_misc(mosq);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char b[256];
            if (!std::fgets(b, sizeof b, stdin)) return false;
            line = b;
            return true;
        }
    }
    return false;
}

int count(int port) {
    Counts c;
    mosquitto *mosq = mosquitto_new(nullptr, true, &c);
    mosquitto_message_callback_set(mosq, onMessage);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return 1;
    mosquitto_subscribe(mosq, nullptr, "spBv1.0/#", 0);
    // Subscribed once a probe of its own comes back.
    for (int i = 0; i < 500 && !c.subscribed; ++i) {
        if (i % 10 == 0) mosquitto_publish(mosq, nullptr, "spBv1.0/probe", 1, "x", 0, false);
        mosquitto_loop(mosq, 10, 1);
    }
    if (!c.subscribed) return 1;
    for (;;) {
        std::string line;
        if (!stepUntilLine(mosq, 600000, line)) break;
        std::printf("count %lu %lu\n", c.messages, c.metrics);
        std::fflush(stdout);
    }
    mosquitto_destroy(mosq);
    return 0;
}

int publish(int port, long messages, long perMessage, long gapMs) {
    mosquitto *mosq = mosquitto_new(nullptr, true, nullptr);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return 1;
    for (int i = 0; i < 20; ++i) mosquitto_loop(mosq, 10, 1);
    std::printf("ready\n");
    std::fflush(stdout);
    char b[64];
    if (!std::fgets(b, sizeof b, stdin)) return 1;
    std::vector<Mbgw__Spb__Payload__Metric> metrics(static_cast<size_t>(perMessage));
    std::vector<Mbgw__Spb__Payload__Metric *> pointers;
    for (auto &m : metrics) pointers.push_back(&m);
    std::vector<uint8_t> out;
    const std::string topic = "spBv1.0/floor/NDATA/node";
    for (long k = 0; k < messages; ++k) {
        const uint64_t now = unixMs();
        for (long i = 0; i < perMessage; ++i) {
            Mbgw__Spb__Payload__Metric &m = metrics[static_cast<size_t>(i)];
            mbgw__spb__payload__metric__init(&m);
            m.has_alias = 1;
            m.alias = 3000000000u + static_cast<uint64_t>(i) * 7919;
            m.has_timestamp = 1;
            m.timestamp = now;
            m.has_datatype = 1;
            m.datatype = 6;
            m.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
            m.int_value = static_cast<uint32_t>((k + i) & 0xFFFF);
        }
        Mbgw__Spb__Payload p;
        mbgw__spb__payload__init(&p);
        p.has_timestamp = 1;
        p.timestamp = now;
        p.n_metrics = static_cast<size_t>(perMessage);
        p.metrics = pointers.data();
        p.has_seq = 1;
        p.seq = static_cast<uint64_t>(k % 256);
        out.resize(mbgw__spb__payload__get_packed_size(&p));
        mbgw__spb__payload__pack(&p, out.data());
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(out.size()), out.data(), 0, false);
        // Written as it goes, as the gateway does after each scan.
        while (mosquitto_want_write(mosq)) {
            pollfd f{mosquitto_socket(mosq), POLLOUT, 0};
            poll(&f, 1, 100);
            mosquitto_loop_write(mosq, 1);
        }
        if (gapMs > 0) {
            timespec gap{gapMs / 1000, gapMs % 1000 * 1000000L};
            nanosleep(&gap, nullptr);
        }
    }
    std::printf("done\n");
    std::fflush(stdout);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    mosquitto_lib_init();
    if (argc == 3 && std::strcmp(argv[1], "count") == 0) return count(std::atoi(argv[2]));
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "publish") == 0)
        return publish(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]), argc == 6 ? std::atol(argv[5]) : 0);
    std::fprintf(stderr, "usage: mbspbfloor count PORT | publish PORT MESSAGES METRICS [GAP_MS]\n");
    return 2;
}
