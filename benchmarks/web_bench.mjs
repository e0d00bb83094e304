// The show's web page measured in headless Chromium, beside native vemo-play
// in the same run: the page's size, the time to its first frame, and the
// virtual clock's rate (retraces a second) against vemo-play's.
//
//   node benchmarks/web_bench.mjs [--build BUILD_DIR] [--runs N]
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { Browser, find_chromium, serve } from '../tests/web/browser.mjs';

const arg = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const build = arg('--build', 'build');
const runs = Number(arg('--runs', '3'));
const page_dir = join(build, 'web');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kb = (n) => (n / 1024).toFixed(0) + ' KiB';

// ---------------------------------------------------------------- size
function size_of(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return { bytes: st.size, gz: gzipSync(readFileSync(path)).length };
  let bytes = 0, gz = 0;
  for (const f of readdirSync(path)) {
    const s = size_of(join(path, f));
    bytes += s.bytes;
    gz += s.gz;
  }
  return { bytes, gz };
}
console.log('| part | bytes | gzip |\n|---|---:|---:|');
let total = { bytes: 0, gz: 0 };
for (const [what, file] of [['program (vemo.wasm)', 'vemo.wasm'], ['glue (vemo.js)', 'vemo.js'], ['page (index.html, vemo-page.js)', null],
                            ['show data (show/)', 'show'],
                            ['music player (chiptune3: libopenmpt)', ['chiptune3.js', 'chiptune3.worklet.js', 'libopenmpt.worklet.js']]]) {
  const files = file === null ? ['index.html', 'vemo-page.js'] : [].concat(file);
  const s = files.map((f) => size_of(join(page_dir, f))).reduce((a, b) => ({ bytes: a.bytes + b.bytes, gz: a.gz + b.gz }));
  total = { bytes: total.bytes + s.bytes, gz: total.gz + s.gz };
  console.log(`| ${what} | ${kb(s.bytes)} | ${kb(s.gz)} |`);
}
console.log(`| all | ${kb(total.bytes)} | ${kb(total.gz)} |\n`);

// ---------------------------------------------------------------- browser
const roots = { '/default/': page_dir };
const server = await serve(roots);
const browser = await Browser.launch(find_chromium());

const first = [], loaded = [], music = [];
for (let i = 0; i < runs; ++i) {
  const page = await browser.open(server.url + '/default/?start=auto', 1280, 720);
  await page.wait_for('window.vemo && vemo.firstFrameMs !== null && vemo.musicPlaying', 120, 'the first frame and the music');
  loaded.push(await page.eval('vemo.loadedMs'));
  first.push(await page.eval('vemo.firstFrameMs'));
  music.push(await page.eval('vemo.musicPlayingMs - vemo.startedMs'));
  await page.close();
}
console.log(`time to first frame (from navigation, real clock, vintage): median ${median(first).toFixed(0)} ms ` +
            `(page loaded at ${median(loaded).toFixed(0)} ms; the music heard ${median(music).toFixed(0)} ms after the start), ${runs} runs\n`);

// The real clock: 700 retraces (ten seconds) of the show; a retrace the page
// woke too late for is missing from the log.
{
  const page = await browser.open(server.url + '/default/?start=auto&framelog=1', 1280, 720);
  await page.wait_for('window.vemo && vemo.tick >= 700', 120, 'ten seconds of the show');
  const r = await page.eval('({ log: vemo.frameLogNow(), ms: performance.now() - vemo.startedMs })');
  await page.close();
  const lines = r.log.trim().split('\n');
  const last = Number(lines.at(-1).split(' ')[0]);
  console.log(`real clock: ${lines.length} retraces logged of ${last} (${last - lines.length} missed), ` +
              `tick ${last} after ${(r.ms / 1000).toFixed(2)} s (${(last / (r.ms / 1000)).toFixed(2)} a second, 70.09 due)\n`);
}

console.log('| speed | retraces | vemo-play (virtual clock, frame log) | the page (virtual clock, frame log) | page / vemo-play |\n|---|---:|---:|---:|---:|');
for (const speed of ['native', 'vintage']) {
  const web = [], native = [];
  let retraces = 0;
  for (let i = 0; i < runs; ++i) {
    const log = join(tmpdir(), 'vemo-web-bench-' + process.pid + '.log');
    const t0 = process.hrtime.bigint();
    execFileSync(join(build, 'src/platform/vemo-play'), ['-C', join(build, 'show'), '--headless', '--clock', 'virtual', '--speed', speed, '--frame-log', log], { stdio: 'ignore' });
    native.push(Number(process.hrtime.bigint() - t0) / 1e6);
    retraces = readFileSync(log, 'utf8').trim().split('\n').length;
    rmSync(log);
    const page = await browser.open(server.url + '/default/?clock=virtual&framelog=1&speed=' + speed);
    await page.wait_for("window.vemo && vemo.status === 'ended'", 600, 'the end of the run');
    web.push(await page.eval('vemo.endedMs - vemo.startedMs'));
    await page.close();
  }
  const n = Math.min(...native), w = Math.min(...web);
  console.log(`| ${speed} | ${retraces} | ${(retraces / n * 1000).toFixed(0)}/s (${n.toFixed(0)} ms) | ${(retraces / w * 1000).toFixed(0)}/s (${w.toFixed(0)} ms) | ${(n / w).toFixed(2)} |`);
}
console.log(`(best of ${runs}; vemo-play's time is its whole process, the page's the run from main to the farewell)\n`);

await browser.close();
await server.close();
