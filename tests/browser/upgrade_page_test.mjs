// The upgrade page in a real browser: Debian's chromium, driven by
// playwright-core, opens the page of a running extractor-sim (SoftAP update,
// upgrade server on the loopback), uploads an image made by tools/ota2 and
// sees the device take it; the next boot extracts it. Also an image for
// another platform, refused with its reason on the page, and a page reload
// in the middle of an upload. Real time throughout: generous time-outs, no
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

async function openPage(device) {
  running.push(device.proc);
  const page = await browser.newPage({ viewport: { width: 760, height: 360 } });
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
  const fill = await page.locator("#fill").evaluate((e) => getComputedStyle(e).width);
  assert.equal(fill, "580px");
  await page.screenshot({ path: opt.screenshot });

  // The device reboots 2 s later; the next boot extracts the image and the
  // device settles in its application.
  assert.equal(await withTimeout(device.exited, 120000, "extractor-sim"), 0, device.summary());
  assert.match(device.console(), /Rebooting\.\. \r\n/);
  assert.match(device.console(), /Extract from Staged Area!\r\n[\s\S]*extraction done/);
  assert.match(device.summary(), /boot 2: boot_type 3, extractor/);
  const data = componentData(image);
  assert.ok(flashBytes(device.state, APP_AREA, data.length).equals(data));
});

test("an image for another platform never completes and the page says why", async () => {
  const device = await softApDevice("other");
  const image = devices("image", opt.work, "other.img", "6000", "OTHER_BOARD_V1");
  const page = await openPage(device);
  await startUpload(page, image);
  await page.getByText("Transfer failed: the image is for another platform").waitFor();
  assert.equal(await page.getByText("Transfer completed").count(), 0);
  assert.doesNotMatch(device.console(), /Rebooting/);
  assert.equal(device.proc.exitCode, null, "the server keeps running");
  device.proc.kill();  // a power cut
  await device.exited;
  const dct = execFileSync(path.join(here, "..", "..", "tools", "flash"), [device.state, "dct"],
                           { encoding: "utf8" });
  assert.match(dct, /boot_type 1\b/);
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
