// The operator's page in headless chromium, against a gateway whose master
// port polls a pymodbus slave (registers 100..103) and whose register 200
// is named "Ramp": the overview says all is well; a ramp written by a
// Modbus TCP client shows in the trend; a write from the page with the
// token lands; the viewer pages and switches modes; once the slave is
// stopped the overview names it within its timeout and its registers are
// marked stale; screenshots at 1280 and 360 px go to OUTDIR.
// usage: node page_test.js URL OUTDIR SLAVE_PID TCP_PORT TOKEN BUDGET_MS
"use strict";
const net = require("net");
const puppeteer = require("puppeteer-core");
const [url, outdir, slavePid, tcpPort, token, budgetMs] = process.argv.slice(2);
function check(ok, what) { if (!ok) { console.error("FAIL: " + what); process.exitCode = 1; } else console.log("ok: " + what); }
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Function 6 to unit 1 over Modbus TCP, one request at a time.
function writeRegister(sock, tid, reg, value) {
  return new Promise((resolve, reject) => {
    const rq = Buffer.from([tid >> 8, tid & 255, 0, 0, 0, 6, 1, 6, reg >> 8, reg & 255, value >> 8, value & 255]);
    sock.once("data", d => (d.length >= 12 && d[7] === 6 ? resolve() : reject(new Error("write refused: " + d.toString("hex")))));
    sock.write(rq);
  });
}

(async () => {
  const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on("console", m => { if (m.type() === "error") problems.push(m.text()); });
    page.on("pageerror", e => problems.push(e.message));
    page.on("requestfailed", r => problems.push("request failed: " + r.url()));
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(url, { waitUntil: "load", timeout: 10000 });
    await page.waitForFunction(() => /Everything is all right/.test(document.getElementById("verdict").textContent),
      { timeout: 10000 });
    check(await page.$eval('.port[data-port="1"] .slave[data-node="1"]', e => /answering since \d\d:\d\d:\d\d/.test(e.textContent)),
      "slave 1 answering, with since when and answer times");

    // A ramp from a client, one step a second: the history samples once a second.
    const sock = net.connect(Number(tcpPort), "127.0.0.1");
    await new Promise((res, rej) => { sock.once("connect", res); sock.once("error", rej); });
    const ramp = [0, 10, 20, 30, 40, 50];
    for (let i = 0; i < ramp.length; ++i) { await writeRegister(sock, i + 1, 200, ramp[i]); await sleep(1100); }
    sock.end();
    const idx = await page.$$eval("#series option", o => o.findIndex(x => /register 200: Ramp/.test(x.textContent)));
    check(idx >= 0, "register 200 is offered as a trend by its name");
    await page.select("#series", String(idx));
    await page.waitForFunction(() => document.getElementById("chart").dataset.last === "50", { timeout: 6000 });
    const trend = await page.evaluate(async () => (await (await fetch("api/history?register=200")).json()).samples
      .map(s => s[1]).filter(v => v !== null));
    const steps = trend.filter((v, i) => i > 0 && v > trend[i - 1]).length;
    check(steps >= 4 && trend[trend.length - 1] === 50, "the trend rises with the ramp to 50 (" + trend.join(",") + ")");

    // A write from the page, with the token.
    await page.type("#wreg", "300");
    await page.type("#wval", "42, 43");
    await page.type("#wtok", token);
    await page.click("#wgo");
    await page.waitForFunction(() => /written: 2 register/.test(document.getElementById("wres").textContent), { timeout: 5000 });
    const stored = await page.evaluate(async () => (await (await fetch("api/registers?start=300&count=2")).json()).values);
    check(stored[0] === 42 && stored[1] === 43, "the page's write is stored");

    // The viewer pages and switches modes.
    await page.click("#next");
    await page.waitForFunction(() => document.querySelector("#regs div b").textContent === "100", { timeout: 5000 });
    for (const [mode, pattern] of [["hex", /^[0-9A-F]{4}$/], ["float", /^-?[0-9.e+-]+$|^NaN$/], ["ascii", /^.{1,2}$/], ["u16", /^\d+$/]]) {
      await page.select("#mode", mode);
      await page.waitForFunction(p => { const d = document.querySelector("#regs div b"); return d && new RegExp(p).test(d.nextSibling.textContent); },
        { timeout: 5000 }, pattern.source);
      check(true, "mode " + mode);
    }

    // The slave stops: named within its timeout (and the page's own second), its registers stale.
    process.kill(Number(slavePid), "SIGTERM");
    const t0 = Date.now();
    await page.waitForFunction(() => /port 1: slave 1 not answering since/.test(document.getElementById("verdict").textContent),
      { timeout: Number(budgetMs) + 5000 });
    const took = Date.now() - t0;
    check(took <= Number(budgetMs), "the stopped slave is named in " + took + " ms (at most " + budgetMs + ")");
    await page.waitForFunction(() => [100, 101, 102, 103].every(r => {
      const d = document.querySelector('#regs div[data-reg="' + r + '"]'); return d && d.classList.contains("stale"); }),
      { timeout: 5000 });
    check(true, "registers 100 to 103 are marked stale");
    await page.waitForFunction(() => /slave 1 not answering/.test(document.getElementById("events").textContent), { timeout: 5000 });
    check(true, "the event list has the log's line");

    await page.screenshot({ path: outdir + "/page-1280.png", fullPage: true });
    await page.setViewport({ width: 360, height: 800 });
    await sleep(1200);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, "nothing wider than 360 px (overflow " + overflow + ")");
    await page.screenshot({ path: outdir + "/page-360.png", fullPage: true });
    check(problems.length === 0, "no console errors: " + problems.join("; "));
  } finally {
    await browser.close();
  }
})().catch(e => { console.error("FAIL: " + e.message); process.exit(1); });
