// The development server's status pages in a real browser: Debian's
// chromium, driven by playwright-core, opens the page of a device that has
// posted three telemetry reports, had one refused and has two plans queued
// (one taken by the device), and sees the charts' series with the reported
// values, the refusal with its reason, the plan queue, times in local form,
// and a refresh that shows a report posted since; also at phone width.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

const { values: opt } = parseArgs({
  options: {
    modules: { type: "string" },
    chromium: { type: "string" },
    work: { type: "string" },
    screenshot: { type: "string" },
  },
});
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, "..", "..");
const { chromium } = createRequire(path.join(opt.modules, "package.json"))("playwright-core");

const SERIAL = "04534953000007";
const KEY = Buffer.from([...Array(16).keys()]);
const HOST = "api.presence.test";
const KIND = "presence-detector.v2.0.0";
const ACCEPT_JSON = `application/vorla.${KIND}+json, text/vorla.${KIND}+plain`;
const CA = fs.readFileSync(path.join(root, "tools", "dev-certs", "dev-ca.pem"));

// A report as the device sends it; `values` replaces some.
function report(values) {
  const r = {
    Temperature: 21.5, Humidity: 38.25, FWv: "1.3.2.152", Vbat_0: 2.9, Vbat_1: 2.875,
    Uptime: 12, Proctime: 2345, DHCPtime: 812, ServTime: 1460, APConnectTime: 790, RSSI: -61,
    MACdis: "00:0b:57:01:02:03", MACap: "02:00:5e:10:ab:cd", NFCVer: 1, NFCSum: "0x0badcafe",
    HwV: "2.5", ResetReason: 11, backoff: 0, realTimeClock: 2400, mspVersion: "v0.10.5",
    mspRtc: 1700000123, usbOn: 0, Vcc_0: 3.0, Vcc_1: 2.99, ...values,
  };
  return JSON.stringify(r);
}

fs.rmSync(opt.work, { recursive: true, force: true });
const data = path.join(opt.work, "server");
fs.mkdirSync(path.join(data, "tags"), { recursive: true });
fs.mkdirSync(path.join(data, "devices", SERIAL), { recursive: true });
const tag = Buffer.alloc(2048);
Buffer.from(SERIAL, "hex").copy(tag, 0);
KEY.copy(tag, 68 * 16);
fs.writeFileSync(path.join(data, "tags", "device.bin"), tag);
fs.writeFileSync(path.join(data, "devices", SERIAL, "plans"),
  '{"sleepDuration":600,"actionIds":[10]}\n{"sleepDuration":900,"actionIds":[6,16,5]}\n');

const ready = path.join(data, "port");
const log = fs.openSync(path.join(data, "server.log"), "w");
const server = spawn("/usr/bin/python3", [path.join(root, "tools", "dev-server"), "--port", "0",
  "--data", data, "--ready-file", ready], { stdio: ["ignore", log, log] });
after(() => server.kill("SIGTERM"));

async function port() {
  for (let i = 0; i < 400; i++) {
    if (fs.existsSync(ready)) return Number(fs.readFileSync(ready, "utf8").trim());
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`dev-server did not start: ${fs.readFileSync(path.join(data, "server.log"))}`);
}

// One request as the device makes it; resolves to [status, body].
function device(p, method, resource, body = "") {
  const headers = { Connection: "keep-alive", Host: HOST, ACCEPT: ACCEPT_JSON,
                    AUTHORIZATION: "VORLA " + KEY.toString("base64") };
  if (method === "POST") headers["Content-Length"] = Buffer.byteLength(body);
  return new Promise((resolve, reject) => {
    const req = https.request({ host: "127.0.0.1", port: p, servername: HOST, ca: CA, method,
                                path: `/api/devices/${SERIAL}/${resource}`, headers, agent: false },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => { req.destroy(); resolve([res.statusCode, text]); });
      });
    req.on("error", reject);
    req.end(body);
  });
}

test("a device's page shows its telemetry charts, refusals and plan queue", async () => {
  const p = await port();
  const sent = [
    { Temperature: 21.5, Humidity: 38.25, Vbat_0: 2.9, Vcc_0: 3.0, RSSI: -61, Proctime: 2345,
      mspRtc: 1000 },
    { Temperature: 22.75, Humidity: 40.5, Vbat_0: 2.85, Vcc_0: 2.95, RSSI: -70, Proctime: 1980,
      mspRtc: 1600 },
  ];
  for (const values of sent) assert.deepEqual(await device(p, "POST", "logs", report(values)), [200, ""]);
  const [status, reason] = await device(p, "POST", "logs", report({ Vbat_1: -0.5 }));
  assert.equal(status, 400);
  assert.match(reason, /Vbat_1 -0.5 is out of range/);
  // The device takes the first plan: one is left in the queue.
  assert.deepEqual(await device(p, "GET", "action-plan"), [200, '{"sleepDuration":600,"actionIds":[10]}']);

  const browser = await chromium.launch({ executablePath: opt.chromium, args: ["--no-sandbox"] });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, timezoneId: "Asia/Kolkata",
                                               locale: "en-US" });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("request", (r) => { if (!r.url().startsWith(`https://127.0.0.1:${p}/`)) errors.push(`fetched ${r.url()}`); });

    await page.goto(`https://127.0.0.1:${p}/`);
    await page.click(`a[href="/devices/${SERIAL}"]`);
    assert.equal(new URL(page.url()).pathname, `/devices/${SERIAL}`);

    // Each chart with its series and the reported values, in order.
    const series = (chart) => page.$$eval(`figure[data-chart="${chart}"] g.series`, (gs) =>
      gs.map((g) => [g.dataset.series, [...g.querySelectorAll("circle")].map((c) => Number(c.dataset.value))]));
    assert.deepEqual(await series("temperature"), [["Temperature", [21.5, 22.75]]]);
    assert.deepEqual(await series("humidity"), [["Humidity", [38.25, 40.5]]]);
    assert.deepEqual(await series("battery"), [["Vbat_0", [2.9, 2.85]], ["Vbat_1", [2.875, 2.875]]]);
    assert.deepEqual(await series("supply"), [["Vcc_0", [3.0, 2.95]], ["Vcc_1", [2.99, 2.99]]]);
    assert.deepEqual(await series("rssi"), [["RSSI", [-61, -70]]]);
    assert.deepEqual(await series("awake"), [["Proctime", [2345, 1980]]]);
    // The lower temperature is drawn lower (SVG's y grows downwards).
    const ys = await page.$$eval('figure[data-chart="temperature"] circle', (cs) => cs.map((c) => Number(c.getAttribute("cy"))));
    assert.ok(ys[0] > ys[1], `first point at y ${ys[0]}, second at ${ys[1]}`);
    // Every chart fits its box: no point outside the drawing.
    const outside = await page.$$eval("figure.chart svg", (svgs) => svgs.flatMap((svg) => {
      const [, , w, h] = svg.getAttribute("viewBox").split(" ").map(Number);
      return [...svg.querySelectorAll("circle")].filter((c) => {
        const x = Number(c.getAttribute("cx")), y = Number(c.getAttribute("cy"));
        return !(x >= 0 && x <= w && y >= 0 && y <= h);
      }).map((c) => c.textContent);
    }));
    assert.deepEqual(outside, []);

    const text = await page.textContent("body");
    assert.match(text, /Vbat_1 -0\.5 is out of range 0\.0\.\.1842\.0/);
    // The one refusal, and no other (none of a request the browser made itself).
    assert.deepEqual(await page.$$eval("table.refused tr", (rs) => rs.slice(1).map((r) =>
      [...r.cells].slice(1, 3).map((c) => c.textContent))), [[`POST /api/devices/${SERIAL}/logs`, "400"]]);
    assert.deepEqual(await page.$$eval("ol.plans li", (li) => li.map((l) => l.textContent)),
                     ['{"sleepDuration":900,"actionIds":[6,16,5]}']);

    // Times in the browser's zone (India: +05:30) and way of writing them.
    const times = await page.$$eval("time[datetime]", (ts) => ts.map((t) => [t.getAttribute("datetime"), t.textContent]));
    // The page's own time, the latest report's, those of the two wakes in
    // the TLS table and the refusal's.
    assert.equal(times.length, 5, JSON.stringify(times));
    assert.match(await page.textContent("p.tls"), /^\d of 2 wake\(s\) resumed a session\.$/);
    for (const [iso, shown] of times) {
      const l = new Date(new Date(iso).getTime() + 330 * 60000);
      const two = (n) => String(n).padStart(2, "0");
      const h = l.getUTCHours();
      const expected = `${l.getUTCMonth() + 1}/${l.getUTCDate()}/${l.getUTCFullYear()}, ` +
        `${h % 12 || 12}:${two(l.getUTCMinutes())}:${two(l.getUTCSeconds())} ${h < 12 ? "AM" : "PM"}`;
      assert.equal(shown, expected, iso);
    }

    // Refresh shows what came since.
    await device(p, "POST", "logs", report({ Temperature: 19.0, mspRtc: 2800 }));
    await page.click("#refresh");
    await page.waitForLoadState();
    assert.deepEqual(await series("temperature"), [["Temperature", [21.5, 22.75, 19.0]]]);

    // The points stand at the device's clock (reported 600 s, then 1200 s
    // apart), whenever the server got them (within a second here); the axis
    // counts from the first.
    const xs = await page.$$eval('figure[data-chart="temperature"] circle',
                                 (cs) => cs.map((c) => Number(c.getAttribute("cx"))));
    assert.ok(Math.abs((xs[2] - xs[1]) / (xs[1] - xs[0]) - 2) < 0.02, `points at x ${xs}`);
    assert.deepEqual(await page.$$eval('figure[data-chart="temperature"] text.tick',
                                       (ts) => ts.map((t) => t.textContent)),
                     ["0", "10 min", "20 min", "30 min"]);
    assert.match(await page.textContent('figure[data-chart="temperature"] title'),
                 /^Temperature 21\.5 °C, device clock 1000 s, received /);
    // The axis labels are drawn at a size a person reads, and none lies on
    // the plot.
    const labels = async () => page.$$eval("figure.chart svg", (svgs) => svgs.flatMap((svg) => {
      const plot = svg.querySelector("rect.plot").getBoundingClientRect();
      return [...svg.querySelectorAll("text.axis")].map((t) => {
        const b = t.getBoundingClientRect();
        const on = b.left < plot.right - 1 && b.right > plot.left + 1 && b.top < plot.bottom - 1 &&
          b.bottom > plot.top + 1;
        return { text: t.textContent, size: parseFloat(getComputedStyle(t).fontSize) *
          svg.getBoundingClientRect().width / svg.viewBox.baseVal.width, on };
      });
    }));
    for (const l of await labels()) {
      assert.ok(l.size >= 10.5, `${l.text} drawn at ${l.size} px`);
      assert.equal(l.on, false, `${l.text} lies on the plot`);
    }

    // At phone width the page does not scroll sideways.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.reload();
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `page is ${wide} px wide at 390 px`);
    for (const l of await labels()) assert.ok(l.size >= 10.5, `${l.text} at ${l.size} px`);
    // A table wider than the page scrolls within it, and says so.
    const tables = await page.$$eval("table", (ts) => ts.map((t) => ({
      right: t.getBoundingClientRect().right, scrolls: t.scrollWidth > t.clientWidth + 1,
      marked: t.classList.contains("scrolls") })));
    for (const t of tables) {
      assert.ok(t.right <= 390, `a table reaches ${t.right} px`);
      assert.equal(t.marked, t.scrolls);
    }
    if (opt.screenshot) await page.screenshot({ path: opt.screenshot, fullPage: true });
    assert.deepEqual(errors, []);

    // A device the server does not know has no page.
    const missing = await page.goto(`https://127.0.0.1:${p}/devices/0000000000000a`);
    assert.equal(missing.status(), 404);
  } finally {
    await browser.close();
  }
});
