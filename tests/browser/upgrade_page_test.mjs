// The upgrade page in a real browser: Debian's chromium, driven by
// playwright-core, opens the page of a running extractor-sim (SoftAP update,
// upgrade server on the loopback), uploads an image made by tools/ota2 and
// sees the device take it; the next boot extracts it. Also the page at a
// phone's width with the device it talks to, an image for another platform,
// refused with its reason on the page, a reply the page does not expect, and
// a page reload in the middle of an upload. Real time throughout: generous time-outs, no
// timing checks.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const { values: opt } = parseArgs({
  options: {
    modules: { type: "string" },
    chromium: { type: "string" },
    sim: { type: "string" },
    work: { type: "string" },
    screenshot: { type: "string" },
  },
});
const here = path.dirname(fileURLToPath(import.meta.url));
const devicesPy = path.join(here, "..", "e2e", "devices.py");
const { chromium } = createRequire(path.join(opt.modules, "package.json"))("playwright-core");

fs.rmSync(opt.work, { recursive: true, force: true });
fs.mkdirSync(opt.work, { recursive: true });

function devices(...args) {
  return execFileSync("/usr/bin/python3", [devicesPy, ...args], { encoding: "utf8" }).trim();
}

const APP_AREA = 0x300000;

// extractor-sim on a fresh device whose boot record asks for a SoftAP update.
async function softApDevice(name) {
  const state = devices("device", opt.work, name, opt.sim);
  const out = fs.openSync(`${state}.out`, "w");
  const err = fs.openSync(`${state}.err`, "w");
  const proc = spawn(opt.sim, ["--state", state, "--boot-type", "4", "--http-port", "0"], {
    stdio: ["ignore", out, err],
  });
  const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  const read = (suffix) => fs.readFileSync(`${state}.${suffix}`, "utf8");
  for (let i = 0; i < 600; i++) {
    const m = read("err").match(/http:\/\/127\.0\.0\.1:(\d+)\//);
    if (m) {
      return { state, proc, exited, url: `http://127.0.0.1:${m[1]}/`, console: () => read("out"),
               summary: () => read("err") };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  proc.kill();
  throw new Error(`no upgrade server came up:\n${read("err")}`);
}

function flashBytes(state, address, length) {
  const fd = fs.openSync(path.join(state, "flash.bin"), "r");
  const buf = Buffer.alloc(length);
  fs.readSync(fd, buf, 0, length, address);
  fs.closeSync(fd);
  return buf;
}

function componentData(imagePath) {
  const image = fs.readFileSync(imagePath);
  return image.subarray(image.readUInt32BE(128));
}

async function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no end within ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

const browser = await chromium.launch({ executablePath: opt.chromium, headless: true });
const running = [];
after(async () => {
  await browser.close();
  for (const p of running) if (p.exitCode === null) p.kill();
});

async function openPage(device, viewport = { width: 760, height: 360 }) {
  running.push(device.proc);
  const page = await browser.newPage({ viewport });
  page.setDefaultTimeout(120000);
  await page.goto(device.url);  // "/" redirects to the upgrade page
  assert.match(page.url(), /\/ota_server\/upgrade\.html$/);
  return page;
}

async function startUpload(page, image) {
  await page.setInputFiles("input[type=file]", image);
  await page.getByRole("button", { name: "Start upgrade" }).click();
}

test("an image uploaded through the page is extracted by the next boot", async () => {
  const device = await softApDevice("upload");
  const image = devices("image", opt.work, "update.img", "6000");
  const page = await openPage(device);
  assert.equal(await page.title(), "OTA2 SoftAP server");
  assert.equal(await page.locator(".titlebar").innerText(), "OTA2 SoftAP server");
  const bar = await page.locator("#bar").evaluate((e) => getComputedStyle(e).width);
  assert.equal(bar, "580px");

  await startUpload(page, image);
  await page.getByText("Transfer completed").waitFor();
  await page.getByText("Device is rebooting now").waitFor();
  const size = (fs.statSync(image).size / 1024).toFixed(1);
  assert.match(await page.locator("#progress").innerText(),
               new RegExp(`^${size} KiB of ${size} KiB sent`));
  const fill = await page.locator("#fill").evaluate((e) => getComputedStyle(e).width);
  assert.equal(fill, "580px");
  await page.screenshot({ path: opt.screenshot, fullPage: true });

  // The device reboots 2 s later; the next boot extracts the image and the
  // device settles in its application.
  assert.equal(await withTimeout(device.exited, 120000, "extractor-sim"), 0, device.summary());
  assert.match(device.console(), /Rebooting\.\. \r\n/);
  assert.match(device.console(), /Extract from Staged Area!\r\n[\s\S]*extraction done/);
  assert.match(device.summary(), /boot 2: boot_type 3, extractor/);
  const data = componentData(image);
  assert.ok(flashBytes(device.state, APP_AREA, data.length).equals(data));
});

// Whether an element lies within the viewport's width.
async function withinWidth(page, selector, width) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is shown`);
  assert.ok(box.x >= 0 && box.x + box.width <= width, `${selector} at ${box.x}+${box.width}`);
}

test("at a phone's width the page fits, shows the device and why an image is refused",
     async () => {
  const device = await softApDevice("other");
  const image = devices("image", opt.work, "other.img", "6000", "OTHER_BOARD_V1");
  const page = await openPage(device, { width: 390, height: 844 });
  // The device as its description beside the page gives it.
  await page.locator("#ssid", { hasText: "Detector-other" }).waitFor();
  assert.equal(await page.locator("#platform").innerText(), "SENSOR_HW25_EVAL");
  assert.equal(await page.locator("#version").innerText(), "1.2");
  // No sideways scrolling; the controls are reachable.
  const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(scroll <= 390, `scrollWidth ${scroll}`);
  for (const selector of ["input[type=file]", "#start", "#bar"]) {
    await withinWidth(page, selector, 390);
  }
  await startUpload(page, image);
  await page.getByText("Transfer failed: image for another platform").waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
  await page.screenshot({ path: opt.screenshot.replace(/\.png$/, "-phone.png") });
  assert.equal(await page.locator("#start").isEnabled(), true);
  assert.equal(await page.getByText("Transfer completed").count(), 0);
  assert.doesNotMatch(device.console(), /Rebooting/);
  assert.equal(device.proc.exitCode, null, "the server keeps running");
  device.proc.kill();  // a power cut
  await device.exited;
  const dct = execFileSync(path.join(here, "..", "..", "tools", "flash"), [device.state, "dct"],
                           { encoding: "utf8" });
  assert.match(dct, /boot_type 1\b/);
});

// The page talked to the test's stand-in only: the device wrote nothing. Ends
// the device.
async function nothingWritten(device) {
  assert.doesNotMatch(device.console(), /Writing chunk/);
  device.proc.kill();
  await device.exited;
}

test("a reply the page does not expect gives a message", async () => {
  const device = await softApDevice("odd");
  const image = devices("image", opt.work, "odd.img", "3000");
  const page = await openPage(device);
  const replies = [
    { status: 500, body: "", says: "Transfer failed: the device answered with HTTP status 500" },
    { status: 200, body: "busy", says: 'Transfer failed: unexpected answer from the device: "busy"' },
  ];
  for (const reply of replies) {
    await page.route("**/upgrade_chunk.html*",
                     (route) => route.fulfill({ status: reply.status, body: reply.body }));
    await startUpload(page, image);
    await page.getByText(reply.says).waitFor();
    await page.unroute("**/upgrade_chunk.html*");
  }
  await nothingWritten(device);
});

test("while uploading the page shows bytes sent, speed and time left", async () => {
  const device = await softApDevice("progress");
  const image = devices("image", opt.work, "progress.img", "9000");
  const size = fs.statSync(image).size;
  const page = await openPage(device);
  // The device's answers come from the test, each chunk 1 s of the page's
  // clock after the one before: 1 KiB/s.
  const t0 = Date.parse("2026-01-01T00:00:00Z");
  let held = null;
  const reached = new Promise((resolve) => {
    page.route("**/upgrade_chunk.html*", async (route) => {
      const offset = Number(new URL(route.request().url()).searchParams.get("offset"));
      await page.clock.setFixedTime(t0 + (offset / 1024) * 1000);
      const next = Math.min(offset + 1024, size);
      if (offset === 4096 && held === null) {
        held = () => route.fulfill({ status: 200, body: String(next) });
        resolve();
        return;
      }
      await route.fulfill({ status: 200, body: String(next) });
    });
  });
  await startUpload(page, image);
  await reached;
  // The answer for offset 3072 came at 3 s: 3 KiB sent since the first at 0 s.
  const left = Math.ceil((size - 4096) / 1024);
  assert.equal(await page.locator("#progress").innerText(),
               `4.0 KiB of ${(size / 1024).toFixed(1)} KiB sent, 1.0 KiB/s, ${left} s left`);
  await held();
  await page.getByText("Transfer completed").waitFor();
  await nothingWritten(device);
});

test("a page reloaded in the middle of an upload goes on where the device is", async () => {
  const device = await softApDevice("reload");
  const image = devices("image", opt.work, "big.img", "40000");
  const page = await openPage(device);
  await startUpload(page, image);
  await page.waitForFunction(() => {
    const m = document.getElementById("status1").textContent.match(/Transferring ([0-9.]+)%/);
    return m && Number(m[1]) >= 10;
  });
  await page.reload();
  await startUpload(page, image);
  await page.getByText("Transfer completed").waitFor();
  assert.equal(await withTimeout(device.exited, 120000, "extractor-sim"), 0, device.summary());
  // Every byte of the image was written once, in order (a chunk may come in
  // more than one packet, each written as it stands).
  const writes = [...device.console().matchAll(/Writing chunk \d+ of size (\d+) from offset (\d+)/g)]
    .map((m) => [Number(m[2]), Number(m[1])]);
  let next = 0;
  for (const [offset, size] of writes) {
    assert.equal(offset, next);
    next += size;
  }
  assert.equal(next, fs.statSync(image).size);
  const data = componentData(image);
  assert.ok(flashBytes(device.state, APP_AREA, data.length).equals(data));
});
