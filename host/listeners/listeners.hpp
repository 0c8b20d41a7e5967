// The gateway's listeners, one row each: what start-up, reload, the run
// loop, --check, the console and the HTTP API need to know of a listener,
// so that each of them loops over the table instead of naming every one.
#pragma once

#include <cstddef>

#include "config/settings.hpp"
#include "listeners/mbap.hpp"
#include "state/loaded.hpp"

namespace gw {

// In the order they start (and are polled, summed up and stopped).
enum ListenerId : size_t { kTcpListener, kTlsListener, kRtuListener, kListenerCount };

struct ListenerInfo {
    const char *name;       // in the log and the start line ("Modbus TCP: ...")
    const char *section;    // its configuration section, bracketed in messages
    const char *who;        // the listener in its connections' log lines ("TLS client ... refused")
    const char *traceName;  // its connections in --trace and routed requests ("TLS3")
    const char *kind;       // /api/status's "kind"
    const char *metric;     // mbgateway_<metric>_...
    const char *label;      // in the metrics' help
    Framing framing;
    bool byRole;  // rights from the handshake's role rather than from the client's network
    bool tls;     // TLS on every connection: a context, a handshake bound, its own thread count
};

inline constexpr ListenerInfo kListenerInfo[kListenerCount] = {
    {"Modbus TCP", "MODBUS TCP SERVER", "TCP", "TCP", "modbus-tcp", "tcp", "Modbus TCP", Framing::Mbap, false, false},
    {"Modbus TLS", "MODBUS TLS SERVER", "TLS", "TLS", "modbus-tls", "tls", "Modbus TLS", Framing::Mbap, true, true},
    {"RTU over TCP", "RTU OVER TCP SERVER", "RTU over TCP", "RTU", "rtu-over-tcp", "rtu_tcp", "RTU-over-TCP",
     Framing::Rtu, false, false},
};

// The order the console, /api/status, /metrics and --check show them in.
inline constexpr ListenerId kShownOrder[kListenerCount] = {kTcpListener, kRtuListener, kTlsListener};

inline const TcpSettings &listenSettings(const Settings &s, ListenerId id) {
    return id == kTcpListener ? s.tcp : id == kTlsListener ? s.tls.listen : s.rtu;
}

// The listener's slave keys as read from its section.
inline const MBPort &listenerKeys(const Loaded &ld, ListenerId id) {
    return id == kTcpListener ? ld.tcpKeys : id == kTlsListener ? ld.tlsKeys : ld.rtuKeys;
}

}  // namespace gw
