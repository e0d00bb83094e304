// How fast a show's page starts: served by scripts/serve-web.sh (compressed)
// to headless Chromium, on a fast link and on a 3.2 Mbit/s one (throttled in
// the browser, 40 ms of latency). For each: the time to "click to start",
// the bytes over the wire until then and in all (the music player's
// worklet, which the audio worklet fetches, aside), the time from the click
// to the first frame, and how long the show, started at once, then waited
// for files still on their way. A benchmark: it
// prints what it measured and asserts nothing.
//
//   node tests/web/start_bench.mjs [--build BUILD_DIR] [--page PAGE_DIR] [--runs N]
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Browser, find_chromium } from './browser.mjs';

const arg = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const build = resolve(arg('--build', 'build'));
const page_dir = resolve(arg('--page', join(build, 'web')));
const runs = Number(arg('--runs', '3'));
const chromium = find_chromium();
if (!chromium) {
  console.error('start_bench: no headless Chromium on PATH (scripts/deps.sh installs chromium-headless-shell)');
  process.exit(1);
}

function serve_web(dir) {
  const script = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/serve-web.sh');
  const proc = spawn(script, [dir, '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  return new Promise((ok, ko) => {
    proc.stderr.on('data', (d) => {
      said += d;
      const m = /open (http:\/\/127\.0\.0\.1:\d+)\//.exec(said);
      if (m) ok({ url: m[1], proc });
    });
    proc.on('exit', () => ko(new Error('serve-web ended: ' + said)));
  });
}

const links = [
  { name: 'fast', conditions: null },
  { name: '3.2 Mbit/s', conditions: { offline: false, latency: 40, downloadThroughput: 3.2e6 / 8, uploadThroughput: 1e6 / 8 } },
];

const web = await serve_web(page_dir);
const browser = await Browser.launch(chromium);
try {
  for (const link of links) {
    const seen = [];
    for (let r = 0; r < runs; ++r) {
      const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
      const send = (m, p = {}) => browser.send(m, p, sessionId);
      const wire = new Map();  // request: bytes over the wire
      const listener = (msg) => {
        if (msg.sessionId !== sessionId) return;
        if (msg.method === 'Network.loadingFinished') wire.set(msg.params.requestId, msg.params.encodedDataLength);
      };
      browser.listeners.push(listener);
      await send('Network.enable');
      await send('Network.setCacheDisabled', { cacheDisabled: true });
      if (link.conditions) await send('Network.emulateNetworkConditions', link.conditions);
      await send('Emulation.setDeviceMetricsOverride', { width: 800, height: 600, deviceScaleFactor: 1, mobile: false });
      await send('Page.enable');
      await send('Page.navigate', { url: web.url + '/' });
      const evaluate = async (expression) => (await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true })).result.value;
      const deadline = Date.now() + 120000;
      while (!(await evaluate("window.vemo && vemo.status === 'ready'").catch(() => false))) {
        if (Date.now() > deadline) throw new Error('the page did not come to "click to start"');
        await new Promise((ok) => setTimeout(ok, 20));
      }
      const ready_ms = await evaluate('vemo.loadedMs');
      const sum = () => [...wire].reduce((a, [, n]) => a + n, 0);
      const before = sum();
      for (const type of ['mousePressed', 'mouseReleased'])
        await send('Input.dispatchMouseEvent', { type, x: 400, y: 300, button: 'left', clickCount: 1 });
      while (!(await evaluate("vemo.firstFrameMs !== null && vemo.totalBytes > 0 && vemo.loadedBytes >= vemo.totalBytes && !vemo.waiting"))) {
        if (Date.now() > deadline) throw new Error('the show did not get all its files');
        await new Promise((ok) => setTimeout(ok, 20));
      }
      const first_frame = await evaluate('vemo.firstFrameMs - vemo.startedMs');
      const waited = await evaluate('vemo.waitedMs || 0');
      seen.push({ ready_ms, before, all: sum(), first_frame, waited });
      browser.listeners.splice(browser.listeners.indexOf(listener), 1);
      await browser.send('Target.closeTarget', { targetId });
    }
    const median = (k) => seen.map((s) => s[k]).sort((a, b) => a - b)[Math.floor(seen.length / 2)];
    const MB = (n) => (n / 1e6).toFixed(2) + ' MB';
    console.log(`${link.name}: "click to start" at ${(median('ready_ms') / 1000).toFixed(2)} s, ` +
                `${MB(median('before'))} over the wire before it, ${MB(median('all'))} in all; ` +
                `the first frame ${median('first_frame').toFixed(0)} ms after the click; the show waited ` +
                `${(median('waited') / 1000).toFixed(2)} s for its files (median of ${runs})`);
  }
} finally {
  await browser.close();
  web.proc.kill();
}
