// A host's view of the gateway's Sparkplug B session, for the integration
// tests. Every payload is decoded with npm's sparkplug-payload, an
// implementation independent of the gateway's, and the session's rules are
// checked as a host applies them.
//
//   node host.js watch PORT      subscribes to spBv1.0/# on 127.0.0.1:PORT
//                                (through mosquitto_sub) and prints one line
//                                per message: "MSG <json>", and "VIOLATION
//                                <what>" for each rule broken
//   node host.js encode JSON     writes the payload JSON describes to stdout
//                                ({"metrics":[{"name":..,"type":..,"value":..}]})
"use strict";
const { spawn } = require("child_process");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

function plain(v) {
  if (v !== null && typeof v === "object" && typeof v.toString === "function" && "low" in v) return v.toString();
  return v;
}

function qualityOf(m) {
  const q = m.properties && m.properties.Quality;
  return q ? plain(q.value) : null;
}

function metricOf(m) {
  let value = plain(m.value);
  // The decoder reads UInt32 as a signed 32-bit number; the value is unsigned.
  if (m.type === "UInt32" && typeof value === "number" && value < 0) value += 4294967296;
  return {
    name: m.name === undefined ? null : m.name,
    alias: m.alias === undefined ? null : plain(m.alias),
    type: m.type,
    value,
    hist: !!m.isHistorical,
    ts: m.timestamp === undefined ? null : plain(m.timestamp),
    quality: qualityOf(m),
  };
}

// The rules, per edge node (group/node): seq continuity from 0 at NBIRTH,
// NDEATH's bdSeq that of the NBIRTH, data only by aliases a birth gave,
// device messages only between a DBIRTH and its DDEATH.
class Rules {
  constructor() {
    this.nodes = new Map();
  }

  check(topic, type, p, say) {
    const parts = topic.split("/");
    const key = parts[1] + "/" + parts[3];
    const device = parts[4];
    let n = this.nodes.get(key);
    if (!n) {
      n = { seq: null, bdSeq: null, aliases: new Map(), devices: new Set(), online: false };
      this.nodes.set(key, n);
    }
    const seq = p.seq === undefined || p.seq === null ? null : Number(plain(p.seq));
    const bd = p.metrics.find((m) => m.name === "bdSeq");
    if (type === "NDEATH") {
      if (seq !== null) say("NDEATH carries seq " + seq);
      if (!bd) return say("NDEATH without bdSeq");
      if (n.bdSeq !== null && Number(plain(bd.value)) !== n.bdSeq)
        say("NDEATH bdSeq " + plain(bd.value) + " is not the NBIRTH's " + n.bdSeq);
      n.online = false;
      n.devices.clear();
      return;
    }
    if (type === "NBIRTH") {
      if (seq !== 0) say("NBIRTH seq " + seq);
      if (!bd) say("NBIRTH without bdSeq");
      n.bdSeq = bd ? Number(plain(bd.value)) : null;
      n.seq = 0;
      n.online = true;
      n.devices.clear();
      n.aliases = new Map();
    } else {
      if (!n.online) say(type + " before an NBIRTH");
      else if (seq !== (n.seq + 1) % 256) say(type + " seq " + seq + " after " + n.seq);
      n.seq = seq;
    }
    if (type === "NBIRTH" || type === "DBIRTH") {
      if (type === "DBIRTH") n.devices.add(device);
      for (const m of p.metrics) {
        if (m.name === "bdSeq") continue;
        if (m.name === undefined || m.alias === undefined || !m.type) say(type + " metric without name, alias or type");
        const a = String(plain(m.alias));
        if (n.aliases.has(a) && n.aliases.get(a) !== (device || "") + "/" + m.name) say("alias " + a + " given twice");
        n.aliases.set(a, (device || "") + "/" + m.name);
      }
    }
    if (type === "DDATA" || type === "DDEATH") {
      if (!n.devices.has(device)) say(type + " of " + device + " without its DBIRTH");
      if (type === "DDEATH") n.devices.delete(device);
    }
    if (type === "NDATA" || type === "DDATA")
      for (const m of p.metrics) {
        if (m.name !== undefined) say(type + " names metric " + m.name + " (aliases only)");
        if (!n.aliases.has(String(plain(m.alias)))) say(type + " alias " + plain(m.alias) + " unknown");
      }
  }
}

function watch(port) {
  const rules = new Rules();
  const sub = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", port, "-t", "spBv1.0/#", "-F", "%t %x", "-q", "1"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let rest = "";
  sub.stdout.on("data", (chunk) => {
    rest += chunk.toString();
    let at;
    while ((at = rest.indexOf("\n")) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      const blank = line.indexOf(" ");
      const topic = blank < 0 ? line : line.slice(0, blank);
      const hex = blank < 0 ? "" : line.slice(blank + 1);
      if (topic === "spBv1.0/probe") {
        watch.seenProbe();
        continue;
      }
      const type = topic.split("/")[2];
      if (topic.split("/")[1] === "STATE" || type === "NCMD" || type === "DCMD") continue;
      let p;
      try {
        p = sparkplug.decodePayload(Buffer.from(hex, "hex"));
      } catch (e) {
        console.log("VIOLATION " + topic + " does not decode: " + e.message);
        continue;
      }
      rules.check(topic, type, p, (what) => console.log("VIOLATION " + topic + ": " + what));
      const seq = p.seq === undefined || p.seq === null ? null : Number(plain(p.seq));
      const bd = p.metrics.find((m) => m.name === "bdSeq");
      const out = {
        topic,
        type,
        seq,
        ts: plain(p.timestamp),
        bdSeq: bd ? Number(plain(bd.value)) : null,
        metrics: p.metrics.map(metricOf),
      };
      console.log("MSG " + JSON.stringify(out));
    }
  });
  const end = () => {
    sub.kill("SIGTERM");
    process.exit(0);
  };
  process.on("SIGTERM", end);
  process.on("SIGINT", end);
  sub.on("exit", () => process.exit(1));
  // Subscribed once a probe of its own comes back: published until it does.
  let probes = 0;
  const probe = setInterval(() => {
    if (++probes > 50) return process.exit(1);
    spawn("mosquitto_pub", ["-h", "127.0.0.1", "-p", port, "-t", "spBv1.0/probe", "-m", "x"], { stdio: "ignore" });
  }, 100);
  let watching = false;
  watch.seenProbe = () => {
    if (watching) return;
    watching = true;
    clearInterval(probe);
    console.log("WATCHING");
  };
}

if (process.argv[2] === "watch") watch(process.argv[3]);
else if (process.argv[2] === "encode") {
  const p = JSON.parse(process.argv[3]);
  p.timestamp = p.timestamp || Date.now();
  process.stdout.write(Buffer.from(sparkplug.encodePayload(p)));
} else {
  console.error("usage: host.js watch PORT | encode JSON");
  process.exit(2);
}
