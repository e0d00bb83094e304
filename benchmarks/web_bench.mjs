// The show's web page measured in headless Chromium, beside native vemo-play
// in the same run: the page's size, the time to its first frame, and the
// virtual clock's rate (retraces a second) against vemo-play's.
//
//   node benchmarks/web_bench.mjs [--build BUILD_DIR] [--runs N] [--chiptune3 DIR]
//
// With --chiptune3 (a directory holding the npm package chiptune3, for the
// comparison of the two ways to the music) it also times libopenmpt's
// AudioWorklet starting the show's module, beside the decoding of the page's
// rendered music.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { Browser, find_chromium, serve } from '../tests/web/browser.mjs';

const arg = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const build = arg('--build', 'build');
const runs = Number(arg('--runs', '3'));
const chiptune = arg('--chiptune3', null);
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
                            ['show data (show/)', 'show'], ['music (music.opus)', 'music.opus']]) {
  const s = file ? size_of(join(page_dir, file)) : [size_of(join(page_dir, 'index.html')), size_of(join(page_dir, 'vemo-page.js'))].reduce((a, b) => ({ bytes: a.bytes + b.bytes, gz: a.gz + b.gz }));
  total = { bytes: total.bytes + s.bytes, gz: total.gz + s.gz };
  console.log(`| ${what} | ${kb(s.bytes)} | ${kb(s.gz)} |`);
}
console.log(`| all | ${kb(total.bytes)} | ${kb(total.gz)} |\n`);

// ---------------------------------------------------------------- browser
const roots = { '/default/': page_dir };
let work = null;
if (chiptune) {
  work = mkdtempSync(join(tmpdir(), 'vemo-web-bench-'));
  for (const f of ['chiptune3.js', 'chiptune3.worklet.js', 'libopenmpt.worklet.js']) copyFileSync(join(chiptune, f), join(work, f));
  copyFileSync(join(page_dir, 'show', 'vemodata.911'), join(work, 'module.xm'));
  copyFileSync(join(page_dir, 'music.opus'), join(work, 'music.opus'));
  writeFileSync(join(work, 'index.html'), `<!doctype html><script type="module">
    import { ChiptuneJsPlayer } from './chiptune3.js';
    window.result = {};
    const t0 = performance.now();
    const ctx = new AudioContext();
    const bytes = await (await fetch('module.xm')).arrayBuffer();
    const player = new ChiptuneJsPlayer({ context: ctx, repeatCount: -1 });
    player.gain.connect(ctx.destination);
    player.onInitialized(() => {
      result.initMs = performance.now() - t0;
      player.onProgress(() => { if (!result.playingMs) result.playingMs = performance.now() - t0; });
      player.play(bytes);
    });
    const t1 = performance.now();
    const opus = await (await fetch('music.opus')).arrayBuffer();
    await new AudioContext().decodeAudioData(opus);
    result.decodeMs = performance.now() - t1;
  </script>`);
  roots['/chiptune3/'] = work;
}
const server = await serve(roots);
const browser = await Browser.launch(find_chromium());

const first = [], loaded = [];
for (let i = 0; i < runs; ++i) {
  const page = await browser.open(server.url + '/default/?start=auto', 1280, 720);
  await page.wait_for('window.vemo && vemo.firstFrameMs !== null', 120, 'the first frame');
  loaded.push(await page.eval('vemo.loadedMs'));
  first.push(await page.eval('vemo.firstFrameMs'));
  await page.close();
}
console.log(`time to first frame (from navigation, real clock, vintage): median ${median(first).toFixed(0)} ms ` +
            `(page loaded at ${median(loaded).toFixed(0)} ms), ${runs} runs\n`);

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

if (chiptune) {
  const r = [];
  for (let i = 0; i < runs; ++i) {
    const page = await browser.open(server.url + '/chiptune3/');
    await page.wait_for('window.result && result.playingMs && result.decodeMs', 60, 'the music');
    r.push(await page.eval('result'));
    await page.close();
  }
  console.log(`music start-up: chiptune3 worklet ready ${median(r.map((x) => x.initMs)).toFixed(0)} ms, module playing ` +
              `${median(r.map((x) => x.playingMs)).toFixed(0)} ms; music.opus fetched and decoded ${median(r.map((x) => x.decodeMs)).toFixed(0)} ms`);
  const ct = ['chiptune3.js', 'chiptune3.worklet.js', 'libopenmpt.worklet.js'].map((f) => size_of(join(chiptune, f))).reduce((a, b) => ({ bytes: a.bytes + b.bytes, gz: a.gz + b.gz }));
  const mod = size_of(join(page_dir, 'show', 'vemodata.911')), opus = size_of(join(page_dir, 'music.opus'));
  console.log(`music size: chiptune3 ${kb(ct.bytes)} (gzip ${kb(ct.gz)}) + the module ${kb(mod.bytes)} (gzip ${kb(mod.gz)}); ` +
              `music.opus ${kb(opus.bytes)} (gzip ${kb(opus.gz)}), and the module stays in show/ either way`);
  rmSync(work, { recursive: true, force: true });
}
await browser.close();
await server.close();
