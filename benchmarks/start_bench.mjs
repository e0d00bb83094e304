// How fast a show's page starts in headless Chromium, on a fast link and on
// a 3.2 Mbit/s one with 40 ms of latency. The page is served compressed (gzip,
// as scripts/serve-web.sh sends it) by a server of this script's own that
// holds every response to the link's rate, all of them together: the
// browser's own throttling does not hold the audio worklet's fetch of the
// music player. For each link: the time to "click to start", the bytes over
// the wire until then and in all, the time from the click to the first frame
// and to the music, and how long the show, started at once, then waited for
// files still on their way. A benchmark: it prints what it measured and
// asserts nothing.
//
//   node benchmarks/start_bench.mjs [--build BUILD_DIR] [--page PAGE_DIR] [--runs N]
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

import { Browser, find_chromium } from '../tests/web/browser.mjs';

const arg = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const build = resolve(arg('--build', 'build'));
const page_dir = resolve(arg('--page', join(build, 'web')));
const runs = Number(arg('--runs', '3'));
const chromium = find_chromium();
if (!chromium) {
  console.error('start_bench: no headless Chromium on PATH (scripts/deps.sh installs chromium-headless-shell)');
  process.exit(1);
}

const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
const sleep = (ms) => new Promise((ok) => setTimeout(ok, Math.max(0, ms)));

// The page over a link of `rate` bytes a second (0: as fast as it goes) and
// `latency` ms; `sent` counts the bytes sent.
function serve_link(dir) {
  const link = { rate: 0, latency: 0, sent: 0, next: 0 };
  const packed = new Map();
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.endsWith('/')) path += 'index.html';
    const file = normalize(join(dir, path));
    let body = packed.get(file);
    try {
      if (!file.startsWith(dir)) throw new Error('outside');
      if (!body) packed.set(file, (body = gzipSync(readFileSync(file), { level: 9 })));
    } catch {
      res.writeHead(404);
      res.end();
      return;
    }
    await sleep(link.latency);
    res.writeHead(200, { 'Content-Type': kTypes[extname(file)] || 'application/octet-stream', 'Content-Encoding': 'gzip',
                         'Cache-Control': 'no-store' });
    for (let at = 0; at < body.length && !res.destroyed; at += 8192) {
      const chunk = body.subarray(at, at + 8192);
      if (link.rate) {
        const now = performance.now();
        link.next = Math.max(link.next, now) + (chunk.length / link.rate) * 1000;
        await sleep(link.next - now);
      }
      link.sent += chunk.length;
      res.write(chunk);
    }
    res.end();
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => {
    link.url = 'http://127.0.0.1:' + server.address().port;
    link.close = () => { server.close(); server.closeAllConnections(); };
    ok(link);
  }));
}

const links = [
  { name: 'fast', rate: 0, latency: 0 },
  { name: '3.2 Mbit/s', rate: 3.2e6 / 8, latency: 40 },
];

const web = await serve_link(page_dir);
const browser = await Browser.launch(chromium);
try {
  for (const link of links) {
    const seen = [];
    for (let r = 0; r < runs; ++r) {
      const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
      const send = (m, p = {}) => browser.send(m, p, sessionId);
      web.rate = link.rate;
      web.latency = link.latency;
      web.sent = 0;
      await send('Network.enable');
      await send('Network.setCacheDisabled', { cacheDisabled: true });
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
      const before = web.sent;
      for (const type of ['mousePressed', 'mouseReleased'])
        await send('Input.dispatchMouseEvent', { type, x: 400, y: 300, button: 'left', clickCount: 1 });
      while (!(await evaluate("vemo.firstFrameMs !== null && vemo.totalBytes > 0 && vemo.loadedBytes >= vemo.totalBytes && !vemo.waiting && (vemo.musicPlaying || !!vemo.musicError)"))) {
        if (Date.now() > deadline) throw new Error('the show did not get all its files');
        await new Promise((ok) => setTimeout(ok, 20));
      }
      const first_frame = await evaluate('vemo.firstFrameMs - vemo.startedMs');
      const waited = await evaluate('vemo.waitedMs || 0');
      const music = await evaluate('vemo.musicPlayingMs - vemo.startedMs');
      seen.push({ ready_ms, before, all: web.sent, first_frame, waited, music });
      await browser.send('Target.closeTarget', { targetId });
    }
    const median = (k) => seen.map((s) => s[k]).sort((a, b) => a - b)[Math.floor(seen.length / 2)];
    const MB = (n) => (n / 1e6).toFixed(2) + ' MB';
    console.log(`${link.name}: "click to start" at ${(median('ready_ms') / 1000).toFixed(2)} s, ` +
                `${MB(median('before'))} over the wire before it, ${MB(median('all'))} in all; ` +
                `the first frame ${median('first_frame').toFixed(0)} ms after the click, the music ` +
                `${(median('music') / 1000).toFixed(2)} s after it; the show waited ` +
                `${(median('waited') / 1000).toFixed(2)} s for its files (median of ${runs})`);
  }
} finally {
  await browser.close();
  web.close();
}
