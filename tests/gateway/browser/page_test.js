// The status page in headless chromium: no console errors, a card per
// port with counters that move, the register viewer pages and switches
// modes; screenshots at 360 and 1280 px into OUTDIR.
// usage: node page_test.js URL OUTDIR PORTS
"use strict";
const puppeteer = require("puppeteer-core");
const [url, outdir, ports] = process.argv.slice(2);
function check(ok, what) { if (!ok) { console.error("FAIL: " + what); process.exitCode = 1; } else console.log("ok: " + what); }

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
    await page.waitForFunction(n => document.querySelectorAll("section.port").length === n, { timeout: 10000 }, Number(ports));
    const total = () => page.$$eval("td.ctr", t => t.reduce((s, c) => s + Number(c.textContent), 0));
    const first = await total();
    await page.waitForFunction(f => [...document.querySelectorAll("td.ctr")].reduce((s, c) => s + Number(c.textContent), 0) !== f,
      { timeout: 10000 }, first);
    check((await total()) !== first, "counters change between two reads");
    check((await page.$$eval("section.port", s => s.map(e => e.dataset.port))).length === Number(ports), "every port has a card");

    await page.waitForFunction(() => document.querySelectorAll("#regs div").length === 100, { timeout: 5000 });
    const label0 = await page.$eval("#regs div b", b => b.textContent);
    await page.click("#next");
    await page.waitForFunction(() => document.querySelector("#regs div b").textContent === "100", { timeout: 5000 });
    check(label0 === "0", "the viewer pages from 0 to 100");
    for (const [mode, pattern] of [["hex", /^[0-9A-F]{4}$/], ["float", /^-?[0-9.e+-]+$|^NaN$/], ["ascii", /^.{1,2}$/], ["u16", /^\d+$/]]) {
      await page.select("#mode", mode);
      await page.waitForFunction(p => { const d = document.querySelector("#regs div"); return d && new RegExp(p).test(d.lastChild.textContent); },
        { timeout: 5000 }, pattern.source);
      check(true, "mode " + mode);
    }
    await page.screenshot({ path: outdir + "/page-1280.png", fullPage: true });
    await page.setViewport({ width: 360, height: 800 });
    await new Promise(r => setTimeout(r, 300));
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, "nothing wider than 360 px (overflow " + overflow + ")");
    await page.screenshot({ path: outdir + "/page-360.png", fullPage: true });
    check(problems.length === 0, "no console errors: " + problems.join("; "));
  } finally {
    await browser.close();
  }
})().catch(e => { console.error("FAIL: " + e.message); process.exit(1); });
