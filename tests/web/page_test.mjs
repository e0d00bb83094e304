// The show's web page in a real browser (headless Chromium), served from
// 127.0.0.1: in the virtual clock its frame log must be vemo-play's at every
// tick, for the fixture show and the default show, at native and vintage
// speed (and at a speed given as a number); in the real clock the picture
// stands at 4:3 on black with sharp pixels, the page and its music start on
// a click, a tap or a key but not on a modifier, a hidden tab holds the show
// and its music together, fullscreen follows Alt+Enter, the page plays under
// a strict Content-Security-Policy, and Esc ends the run. The player page
// plays a show the user chooses (a folder, its files or a .zip of it) after
// vemo-play's check of it, and refuses a damaged one with the check's lines.
//
//   node tests/web/page_test.mjs --build BUILD_DIR
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { request } from 'node:http';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Browser, find_chromium, serve } from './browser.mjs';
import { read_png } from './png.mjs';

const build = process.argv[process.argv.indexOf('--build') + 1];
const tool = {
  play: join(build, 'src/platform/vemo-play'),
  fixture: join(build, 'tests/fixtures/vemo-fixture-show'),
  kit: join(build, 'tools/vemokit/vemokit'),
};
const chromium = find_chromium();
const kFarewell = 'Tanks for visaing VEMO!';

// The browser is found on PATH (scripts/deps.sh installs it); where CI runs,
// a missing one is a failure, elsewhere the test says why it skips.
const skip = chromium ? false : 'no headless Chromium on PATH (scripts/deps.sh installs chromium-headless-shell)';
if (skip && process.env.CI) throw new Error(skip);

// The page's music player comes from npm (scripts/deps.sh installs it);
// without it the page plays in silence and the checks of its music skip
// with a line saying so -- except in CI (VEMO_REQUIRE_CORPUS=1), which has
// every input and must check everything.
const no_player = existsSync(join(build, 'web', 'chiptune3.js'))
  ? false
  : 'the page was built without its music player (npm chiptune3; scripts/deps.sh installs it): its music is not checked';
if (no_player && process.env.VEMO_REQUIRE_CORPUS === '1') throw new Error(no_player);

// What the page needs of a Content-Security-Policy (the README names it).
const kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";
let work, browser, server, csp;
before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'vemo-web-test-'));
  execFileSync(tool.fixture, [join(work, 'fixture')]);
  execFileSync(tool.kit, ['web', join(work, 'fixture'), join(work, 'fixture-page')]);
  // The page in a frame that does not allow fullscreen (as a frame from
  // another site has it unless it is allowed).
  mkdirSync(join(work, 'framed'));
  writeFileSync(join(work, 'framed', 'index.html'),
                '<!doctype html><iframe src="/fixture/" allow="fullscreen \'none\'" style="position:fixed;inset:0;width:100%;height:100%;border:0"></iframe>');
  server = await serve({ '/fixture/': join(work, 'fixture-page'), '/default/': join(build, 'web'), '/framed/': join(work, 'framed'),
                         '/player/': join(build, 'web-player') });
  csp = await serve({ '/default/': join(build, 'web'), '/player/': join(build, 'web-player') },
                    { 'Content-Security-Policy': kPolicy });
  browser = await Browser.launch(chromium);
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (csp) await csp.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

function native_log(show, speed) {
  const log = join(work, 'native-' + Math.random().toString(36).slice(2) + '.log');
  execFileSync(tool.play, ['-C', show, '--headless', '--clock', 'virtual', '--speed', speed, '--frame-log', log],
               { stdio: ['ignore', 'ignore', 'inherit'] });
  return readFileSync(log, 'utf8');
}

// Runs a page in the virtual clock to its end; what window.vemo held.
async function web_run(page_path, speed) {
  const page = await browser.open(server.url + page_path + '?clock=virtual&framelog=1&speed=' + speed);
  try {
    await page.wait_for("window.vemo && ['ended', 'stopped', 'failed'].includes(vemo.status)", 600, 'the end of the run');
    return await page.eval("({status: vemo.status, error: vemo.error, log: vemo.frameLog, console: vemo.console, music: vemo.music, endScreen: document.getElementById('console').textContent})");
  } finally {
    await page.close();
  }
}

// The first line where two frame logs differ, or null.
function first_difference(a, b) {
  const x = a.split('\n'), y = b.split('\n');
  for (let i = 0; i < Math.max(x.length, y.length); ++i)
    if (x[i] !== y[i]) return 'line ' + (i + 1) + ': vemo-play "' + (x[i] ?? '(none)') + '", the page "' + (y[i] ?? '(none)') + '"';
  return null;
}

describe('the frame log of the page is vemo-play\'s', { skip }, () => {
  const cases = [
    { show: 'fixture', speed: 'native', music: false },
    { show: 'fixture', speed: 'vintage', music: false },
    { show: 'fixture', speed: '4000', music: false },
    { show: 'default', speed: 'native', music: true },
    { show: 'default', speed: 'vintage', music: true },
  ];
  for (const c of cases) {
    test(c.show + ' show at ' + c.speed + ' speed', async (t) => {
      const dir = c.show === 'fixture' ? join(work, 'fixture') : join(build, 'show');
      const expected = native_log(dir, c.speed);
      const got = await web_run('/' + c.show + '/', c.speed);
      assert.equal(got.status, 'ended', 'the run ended by itself (' + got.error + ')');
      assert.ok(expected.length > 0, 'vemo-play logged no frame of ' + dir + ' (are vemo.exe and vemo-cmd built?)');
      assert.equal(first_difference(expected, got.log), null);
      // The launcher's farewell went to the page's console, last, and the
      // end screen shows it.
      assert.equal(got.console.at(-1), kFarewell);
      assert.equal(got.endScreen.trim().split('\n').at(-1), kFarewell);
      const last_tick = Number(expected.trim().split('\n').at(-1).split(' ')[0]);
      if (c.music && no_player) {
        t.diagnostic(no_player);
      } else if (c.music) {
        // The player's two calls: the music from retrace 0 to the show's end.
        assert.deepEqual(got.music, [{ call: 'start', file: '/show/vemodata.911', tick: 0 }, { call: 'stop', tick: last_tick }]);
      } else {
        // Without a player in the show its batch lines find nothing.
        assert.deepEqual(got.music, []);
        assert.equal(got.console.filter((l) => l === 'Bad command or file name').length, 2);
      }
    });
  }
});

// Presses (and lets go of) the left button at (x, y).
async function click(page, x = 400, y = 300) {
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
}
async function key(page, key, code, keyCode, modifiers = 0) {
  for (const type of ['keyDown', 'keyUp'])
    await page.send('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: keyCode, modifiers });
}
const gestures = {
  click: (page) => click(page),
  tap: async (page) => {
    await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    await page.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 400, y: 300 }] });
    await page.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  },
  key: (page) => key(page, 'a', 'KeyA', 65),
};

describe('the page in the real clock', { skip }, () => {
  // The fixture's final picture, a diagonal gradient, stands from retrace
  // 537 to 706. Sharp pixels (the default) enlarge each VGA row to a whole
  // number of rows on the screen and blend no colours; smooth ones fill the
  // window's height.
  const pictures = [
    { pixels: 'sharp', width: 1280, height: 720, box: [240, 60, 800, 600], rows: 3 },
    { pixels: 'sharp', width: 1280, height: 1024, box: [106, 112, 1067, 800], rows: 4 },
    { pixels: 'smooth', width: 1280, height: 720, box: [160, 0, 960, 720], rows: null },
  ];
  for (const c of pictures) {
    test(`the final picture stands centred at 4:3 on black (${c.pixels}, ${c.width} x ${c.height})`, async () => {
      const page = await browser.open(server.url + '/fixture/?start=auto&speed=native&pixels=' + c.pixels, c.width, c.height);
      try {
        await page.wait_for('window.vemo && vemo.tick >= 560', 60, 'the final picture');
        const shot = await page.screenshot();
        // The picture's own colours, as the page has them.
        const colours = new Set(await page.eval(`(() => {
          const s = document.getElementById('screen');
          const c = document.createElement('canvas'); c.width = 320; c.height = 200;
          c.getContext('2d').drawImage(s, 0, 0, 320, 200);
          const d = c.getContext('2d').getImageData(0, 0, 320, 200).data, out = [];
          for (let i = 0; i < d.length; i += 4) out.push((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
          return out; })()`));
        const button = await page.eval("(() => { const r = document.getElementById('fullscreen').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; })()");
        const on_button = (x, y) => x >= button[0] - 1 && x <= button[2] + 1 && y >= button[1] - 1 && y <= button[3] + 1;
        mkdirSync(join(build, 'web-test'), { recursive: true });
        writeFileSync(join(build, 'web-test', `fixture-finale-${c.pixels}-${c.height}.png`), shot);
        const { width, height, rgba } = read_png(shot);
        assert.deepEqual([width, height], [c.width, c.height]);
        const at = (x, y) => { const o = (y * width + x) * 4; return (rgba[o] << 16) | (rgba[o + 1] << 8) | rgba[o + 2]; };
        let left = width, right = -1, top = height, bottom = -1, lit = 0, blends = 0;
        for (let y = 0; y < height; ++y)
          for (let x = 0; x < width; ++x) {
            const o = (y * width + x) * 4;
            if (rgba[o] + rgba[o + 1] + rgba[o + 2] < 24 || on_button(x, y)) continue;
            ++lit;
            if (!colours.has(at(x, y))) ++blends;
            left = Math.min(left, x); right = Math.max(right, x);
            top = Math.min(top, y); bottom = Math.max(bottom, y);
          }
        const [bx, by, bw, bh] = c.box;
        // Nothing outside the picture's box; the picture fills it.
        assert.ok(left >= bx - 2 && right <= bx + bw + 1 && top >= by - 1 && bottom <= by + bh, `lit box ${left}-${right} x ${top}-${bottom}`);
        assert.ok(right - left + 1 >= bw - 10 && bottom - top + 1 >= bh - 10, `lit box ${left}-${right} x ${top}-${bottom}`);
        assert.ok(Math.abs((right - left + 1) / (bottom - top + 1) - 4 / 3) < 0.02);
        assert.ok(lit > 0.9 * bw * bh, lit + ' lit pixels');
        if (c.rows) {
          assert.equal(blends, 0, 'pixels of a colour the picture does not have');
          // Every VGA row is `rows` rows of the screen, each the same.
          for (let r = 0; r < 200; ++r)
            for (let k = 1; k < c.rows; ++k)
              for (let x = bx; x < bx + bw; x += 7)
                assert.equal(at(x, by + r * c.rows + k), at(x, by + r * c.rows), `row ${r} at x ${x}`);
        }
      } finally {
        await page.close();
      }
    });
  }

  // Under the browser's own autoplay policy: the show and its sound start
  // on a click, a tap or a key, and a modifier alone starts nothing.
  for (const [name, gesture] of Object.entries(gestures)) {
    test('the show and its music start on a ' + name, { skip: no_player }, async () => {
      const page = await browser.open(server.url + '/default/', 800, 600);
      try {
        await page.wait_for("window.vemo && vemo.status === 'ready'", 60, 'the page to load');
        assert.equal(await page.eval("document.getElementById('message').textContent"), 'click to start');
        // The whole is known from the start; the largest animation may still
        // be on its way.
        assert.equal(await page.eval('vemo.loadedBytes <= vemo.totalBytes && vemo.totalBytes > 3000000'), true);
        // A modifier first: nothing starts, and it does not keep the sound
        // from starting on the gesture after it.
        await key(page, 'Shift', 'ShiftLeft', 16, 8);
        assert.equal(await page.eval('vemo.status'), 'ready');
        await gesture(page);
        await page.wait_for('vemo.tick > 10', 30, 'the show to run');
        await page.wait_for("vemo.audioState === 'running' && vemo.musicPlaying", 30, 'the music to play');
        assert.deepEqual(await page.eval('vemo.music'), [{ call: 'start', file: '/show/vemodata.911', tick: 0 }]);
        assert.equal(await page.eval('document.getElementById("notice").hidden'), true);
        await page.wait_for('vemo.loadedBytes === vemo.totalBytes', 30, 'the rest of the files');
        // While the show plays and the pointer stands still, the button
        // does not cover the picture.
        await page.wait_for("document.getElementById('fullscreen').classList.contains('idle')", 30, 'the button to hide');
        assert.equal(await page.eval("getComputedStyle(document.getElementById('fullscreen')).pointerEvents"), 'none');
        if (name === 'key') {
          await key(page, 'Escape', 'Escape', 27);
          await page.wait_for("vemo.status === 'stopped'", 30, 'the run to stop');
          // Stopped, the run says no farewell and the player is not called again.
          assert.ok(!(await page.eval('vemo.console')).includes(kFarewell));
          assert.equal((await page.eval('vemo.music')).length, 1);
        }
      } finally {
        await page.close();
      }
    });
  }

  test('a show started without a gesture says "click for sound", and sound starts on the click', { skip: no_player }, async () => {
    const page = await browser.open(server.url + '/default/?start=auto', 800, 600);
    try {
      await page.wait_for("window.vemo && vemo.status === 'running' && vemo.tick > 5", 60, 'the show to run');
      assert.equal(await page.eval('vemo.audioState'), 'suspended');
      assert.equal(await page.eval('document.getElementById("notice").textContent'), 'click for sound');
      await click(page);
      await page.wait_for("vemo.audioState === 'running' && vemo.musicPlaying", 30, 'the music to play');
      await page.wait_for('document.getElementById("notice").hidden', 10, 'the notice to go');
    } finally {
      await page.close();
    }
  });

  test('a hidden tab holds the show and its music together', { skip: no_player }, async () => {
    const page = await browser.open(server.url + '/default/', 800, 600);
    try {
      await page.wait_for("window.vemo && vemo.status === 'ready'", 60, 'the page to load');
      await click(page);
      // How far the music is ahead of the show's own time.
      const lead = 'vemo.musicTime - vemo.musicTimeTick / (25175000 / (800 * 449))';
      await page.wait_for('vemo.musicPlaying && vemo.tick > 140', 60, 'two seconds of the show');
      const before = await page.eval(lead);
      // The browser freezes the tab (it is hidden first), then lets it go on.
      await page.send('Page.setWebLifecycleState', { state: 'frozen' });
      await page.send('Page.setWebLifecycleState', { state: 'active' });
      await page.wait_for('vemo.held', 10, 'the show to be held');
      const held_at = await page.eval('vemo.tick');
      await page.wait_for("vemo.audioState === 'suspended'", 10, 'the music to be held');
      // The clock comes to the retraces due meanwhile and finds the show
      // held, again and again: it passes none of them.
      const waits = await page.eval('vemo.holdWaits');
      await page.wait_for(`vemo.holdWaits >= ${waits + 3}`, 30, 'the clock to wait out the hold');
      assert.ok((await page.eval('vemo.tick')) <= held_at + 1, 'the clock went on while the tab was hidden');
      // The headless browser cannot show the tab again; the page is told so
      // as a browser tells it.
      await page.eval("Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true }); document.dispatchEvent(new Event('visibilitychange')); 1");
      await page.wait_for(`!vemo.held && vemo.tick > ${held_at + 70} && vemo.audioState === 'running'`, 30, 'the show to go on');
      await page.wait_for(`vemo.musicTimeTick > ${held_at + 70}`, 30, 'the music to go on');
      const after = await page.eval(lead);
      // Both went on from where they stood: the music neither ran ahead of
      // the show nor fell behind it by the two seconds held.
      assert.ok(Math.abs(after - before) < 0.3, `the music led the show by ${before} s before and ${after} s after`);
    } finally {
      await page.close();
    }
  });

  test('"click to start" comes before the largest animation, and the show waits for it', async () => {
    // The server keeps the fixture's vemodata.347 back until the show waits
    // for it: the page is ready without it.
    let release;
    const held = new Promise((r) => { release = r; });
    const own = await serve({ '/fixture/': join(work, 'fixture-page') }, {},
                            (path) => (path.endsWith('/vemodata.347') ? held : null));
    const page = await browser.open(own.url + '/fixture/?speed=native', 800, 600);
    try {
      await page.wait_for("window.vemo && vemo.status === 'ready'", 60, 'the page to load');
      assert.equal(await page.eval("document.getElementById('message').textContent"), 'click to start');
      await click(page);
      // The intro opens it after its third picture.
      await page.wait_for("vemo.waiting === 'vemodata.347'", 30, 'the show to wait for the animation');
      const tick = await page.eval('vemo.tick');
      assert.equal(await page.eval('vemo.status'), 'running');
      release();
      await page.wait_for("vemo.status === 'ended'", 60, 'the end of the run');
      assert.ok((await page.eval('vemo.tick')) > tick);
      const console_lines = await page.eval('vemo.console');
      assert.equal(console_lines.at(-1), kFarewell);
      assert.ok(!console_lines.some((l) => /cannot open/i.test(l)), console_lines.join('\n'));
      assert.equal(await page.eval('vemo.loadError'), null);
    } finally {
      release();
      await page.close();
      await own.close();
    }
  });

  test('fullscreen: Alt+Enter and the button toggle it; in a frame without leave it says so', async () => {
    const page = await browser.open(server.url + '/fixture/', 800, 600);
    try {
      await page.wait_for("window.vemo && vemo.status === 'ready'", 60, 'the page to load');
      await key(page, 'Enter', 'Enter', 13, 1);
      // The button's label follows the state.
      const label = "document.getElementById('fullscreen').textContent";
      await page.wait_for(`document.fullscreenElement !== null && ${label} === 'leave fullscreen'`, 10, 'fullscreen');
      await key(page, 'Enter', 'Enter', 13, 1);
      await page.wait_for(`document.fullscreenElement === null && ${label} === 'fullscreen'`, 10, 'the window again');
      assert.equal(await page.eval('vemo.status'), 'ready', 'Alt+Enter started the show');
    } finally {
      await page.close();
    }
    const framed = await browser.open(server.url + '/framed/', 800, 600);
    try {
      const inner = "document.querySelector('iframe').contentWindow";
      await framed.wait_for(`document.querySelector('iframe') && ${inner}.vemo && ${inner}.vemo.status === 'ready'`, 60, 'the framed page to load');
      await click(framed);
      await framed.wait_for(`${inner}.vemo.status === 'running'`, 10, 'the framed show to start');
      await key(framed, 'f', 'KeyF', 70);
      await framed.wait_for(`${inner}.document.getElementById('notice').textContent === 'fullscreen is not allowed here'`, 10, 'the notice');
    } finally {
      await framed.close();
    }
  });

  test('opened as a file, the page says to serve its folder with any web server', async () => {
    const page = await browser.open('file://' + join(work, 'fixture-page', 'index.html'), 800, 600);
    try {
      await page.wait_for("window.vemo && vemo.status === 'failed'", 30, 'the page to give up');
      const said = await page.eval("document.getElementById('message').textContent");
      assert.match(said, /served over HTTP: serve its folder with any static web server/);
      assert.doesNotMatch(said, /serve-web/, 'it names no script the page\'s recipient may not have');
    } finally {
      await page.close();
    }
  });

  test('the page plays under a policy of its own files and WebAssembly alone', { skip: no_player }, async () => {
    const page = await browser.open(csp.url + '/default/', 800, 600);
    try {
      await page.eval("window.violations = []; document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI)); 1");
      await page.wait_for("window.vemo && vemo.status === 'ready'", 60, 'the page to load');
      await click(page);
      await page.wait_for("vemo.tick > 10 && vemo.musicPlaying", 30, 'the show and its music');
      assert.deepEqual(await page.eval('violations'), []);
      assert.equal(await page.eval("getComputedStyle(document.getElementById('screen')).imageRendering"), 'pixelated');
    } finally {
      await page.close();
    }
  });
});

// The lines of vemo-play's check of a show, without its name in front.
function native_check(show) {
  const run = spawnSync(tool.play, ['-C', show, '--headless', '--clock', 'virtual', '--speed', 'native'], { encoding: 'utf8' });
  return run.stderr.split('\n').filter((l) => /^vemo-play: (error|warning): /.test(l)).map((l) => l.slice('vemo-play: '.length));
}

// A copy of a show whose data files have their names in capitals, as a DOS
// disk would give them.
function dos_copy(from, to) {
  mkdirSync(to, { recursive: true });
  for (const name of readdirSync(from)) copyFileSync(join(from, name), join(to, name.toUpperCase()));
  return to;
}

describe('the player page plays a show the user gives it', { skip }, () => {
  // Hands the player page what a user would choose: `paths` on the chooser
  // `input` (pick-folder takes one folder, pick-files files or a .zip), or
  // dropped on the page ('drop': folders, files or a .zip).
  async function give(page, input, paths) {
    await page.wait_for("window.vemo && vemo.status === 'choosing'", 60, 'the player page to load');
    assert.equal(await page.eval("document.getElementById('chooser').hidden"), false);
    if (input === 'drop') {
      const data = { items: [], files: paths, dragOperationsMask: 1 };
      for (const type of ['dragEnter', 'dragOver', 'drop'])
        await page.send('Input.dispatchDragEvent', { type, x: 400, y: 300, data });
      return;
    }
    const { result } = await page.send('Runtime.evaluate', { expression: `document.getElementById('${input}')` });
    await page.send('DOM.setFileInputFiles', { files: paths, objectId: result.objectId });
  }
  const fixture_files = () => readdirSync(join(work, 'fixture')).map((n) => join(work, 'fixture', n));
  const zipped = (dir, name) => {
    // The show in a folder of its own inside the archive, deflated.
    const zip = join(work, name + '.zip');
    rmSync(zip, { force: true });
    execFileSync('python3', ['-c', 'import shutil, sys; shutil.make_archive(sys.argv[1], "zip", sys.argv[2], sys.argv[3])',
                             join(work, name), dirname(dir), basename(dir)]);
    return zip;
  };
  const cases = [
    { name: 'its folder', input: 'pick-folder', paths: () => [join(work, 'fixture')], speed: 'native' },
    { name: 'its files, named in capitals', input: 'pick-files',
      paths: () => readdirSync(dos_copy(join(work, 'fixture'), join(work, 'dos'))).map((n) => join(work, 'dos', n)), speed: 'vintage' },
    { name: 'a .zip of its folder', input: 'pick-files',
      paths: () => [zipped(dos_copy(join(work, 'fixture'), join(work, 'zipped', 'MyShow')), 'myshow')], speed: 'native' },
    { name: 'its folder dropped', input: 'drop', paths: () => [join(work, 'fixture')], speed: 'native' },
    { name: 'a .zip dropped', input: 'drop',
      paths: () => [zipped(dos_copy(join(work, 'fixture'), join(work, 'dropped', 'SHOW')), 'dropped')], speed: 'vintage' },
  ];
  for (const c of cases) {
    test('the fixture show, given as ' + c.name + ', plays as vemo-play plays it', async () => {
      const expected = native_log(join(work, 'fixture'), c.speed);
      const page = await browser.open(server.url + '/player/?clock=virtual&framelog=1&speed=' + c.speed);
      try {
        await give(page, c.input, c.paths());
        await page.wait_for("['ended', 'stopped', 'failed', 'refused'].includes(vemo.status)", 600, 'the end of the run');
        const got = await page.eval('({status: vemo.status, error: vemo.error, lines: vemo.checkLines, log: vemo.frameLog, console: vemo.console})');
        assert.equal(got.status, 'ended', 'the run ended by itself (' + got.error + '; ' + got.lines + ')');
        // The check's lines are vemo-play's: the fixture has no music.
        assert.deepEqual(got.lines, native_check(join(work, 'fixture')));
        assert.equal(got.lines.length, 2);
        assert.equal(first_difference(expected, got.log), null);
        assert.equal(got.console.at(-1), kFarewell);
      } finally {
        await page.close();
      }
    });
  }

  test('a damaged show shows the check\'s lines and does not play; another is played after it', async () => {
    // The largest animation is random bytes under its right name, and the
    // other one is cut short behind a whole header; the rest is whole.
    const damaged = join(work, 'damaged');
    mkdirSync(damaged);
    for (const name of readdirSync(join(work, 'fixture'))) copyFileSync(join(work, 'fixture', name), join(damaged, name));
    let seed = 7;
    writeFileSync(join(damaged, 'vemodata.347'), Buffer.alloc(3166).map(() => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24));
    const intro = readFileSync(join(damaged, 'vemodata.666'));
    writeFileSync(join(damaged, 'vemodata.666'), intro.subarray(0, intro.length - 1000));
    const expected_lines = native_check(damaged);
    for (const file of ['vemodata.347', 'vemodata.666'])
      assert.ok(expected_lines.some((l) => l.startsWith('error: ' + file + ' ')), expected_lines.join('\n'));
    const page = await browser.open(server.url + '/player/?clock=virtual&framelog=1&speed=native');
    try {
      await give(page, 'drop', [zipped(damaged, 'damaged')]);
      await page.wait_for("vemo.status !== 'choosing' && vemo.status !== 'reading'", 60, 'the check');
      assert.equal(await page.eval('vemo.status'), 'refused');
      assert.deepEqual(await page.eval('vemo.checkLines'), expected_lines);
      assert.equal(await page.eval("document.getElementById('console').textContent"), expected_lines.join('\n'));
      assert.match(await page.eval("document.getElementById('message').textContent"), /errors/);
      // Nothing ran: no frame, no line of the show.
      assert.equal(await page.eval('vemo.startedMs'), null);
      assert.deepEqual(await page.eval('vemo.console'), []);
      // The user may give another at once; a folder of other files is no show.
      writeFileSync(join(work, 'notes.txt'), 'mine');
      const { result } = await page.send('Runtime.evaluate', { expression: "document.getElementById('pick-files')" });
      await page.send('DOM.setFileInputFiles', { files: [join(work, 'notes.txt')], objectId: result.objectId });
      await page.wait_for("vemo.status === 'refused' && vemo.checkLines.length === 1 && /none of the show/.test(vemo.checkLines[0])", 30, 'the refusal of a file that is no show');
      await page.send('DOM.setFileInputFiles', { files: fixture_files(), objectId: result.objectId });
      await page.wait_for("vemo.status === 'ended'", 120, 'the fixture to play after them');
      assert.equal(first_difference(native_log(join(work, 'fixture'), 'native'), await page.eval('vemo.frameLog')), null);
    } finally {
      await page.close();
    }
  });

  test('the player page reads a dropped .zip under the policy of its own files and WebAssembly alone', async () => {
    const page = await browser.open(csp.url + '/player/?clock=virtual&framelog=1&speed=native');
    try {
      await page.eval("window.violations = []; document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI)); 1");
      await give(page, 'drop', [zipped(dos_copy(join(work, 'fixture'), join(work, 'strict', 'show')), 'strict')]);
      await page.wait_for("['ended', 'stopped', 'failed', 'refused'].includes(vemo.status)", 120, 'the end of the run');
      assert.equal(await page.eval('vemo.status'), 'ended', String(await page.eval('vemo.checkLines')));
      assert.equal(first_difference(native_log(join(work, 'fixture'), 'native'), await page.eval('vemo.frameLog')), null);
      assert.deepEqual(await page.eval('violations'), []);
    } finally {
      await page.close();
    }
  });

  test('the default show, given in the real clock, starts on a click with its music', { skip: no_player }, async () => {
    const page = await browser.open(server.url + '/player/', 800, 600);
    try {
      await give(page, 'pick-folder', [resolve(build, 'show')]);
      await page.wait_for("vemo.status === 'ready'", 60, 'the show to be read');
      assert.deepEqual(await page.eval('vemo.checkLines'), []);
      assert.equal(await page.eval("document.getElementById('message').textContent"), 'click to start');
      await click(page);
      await page.wait_for("vemo.tick > 10 && vemo.audioState === 'running' && vemo.musicPlaying", 60, 'the show and its music');
      assert.deepEqual(await page.eval('vemo.music'), [{ call: 'start', file: '/show/vemodata.911', tick: 0 }]);
    } finally {
      await page.close();
    }
  });
});

describe('vemokit web', { skip }, () => {
  test('a page made --offline plays again with its server gone', async () => {
    const page_dir = join(work, 'offline-page');
    execFileSync(tool.kit, ['web', '--offline', join(work, 'fixture'), page_dir]);
    const expected = native_log(join(work, 'fixture'), 'native');
    const own = await serve({ '/offline/': page_dir });
    let closed = false;
    const page = await browser.open(own.url + '/offline/?clock=virtual&framelog=1&speed=native');
    try {
      await page.wait_for("window.vemo && vemo.status === 'ended' && navigator.serviceWorker.controller !== null", 120,
                          'the first run, kept for offline use');
      await own.close();
      closed = true;
      await page.send('Page.reload', { ignoreCache: false });
      await page.wait_for("window.vemo && ['ended', 'stopped', 'failed'].includes(vemo.status)", 120, 'the run offline');
      assert.equal(await page.eval('vemo.status'), 'ended', await page.eval('String(vemo.error)'));
      assert.equal(first_difference(expected, await page.eval('vemo.frameLog')), null);
    } finally {
      await page.close();
      if (!closed) await own.close();
    }
  });

  test('the page holds the show\'s files and programs; a directory of other files is refused', () => {
    const manifest_of = (page) => JSON.parse(/<script id="vemo-show" type="application\/json">(.*?)<\/script>/s.exec(readFileSync(join(page, 'index.html'), 'utf8'))[1]);
    const page = join(work, 'fixture-page');
    assert.ok(existsSync(join(page, 'index.html')) && existsSync(join(page, 'vemo.wasm')));
    // The fixture has no player: its only program is vemo.exe.
    assert.deepEqual(manifest_of(page).programs, ['vemo.exe']);
    const full = manifest_of(join(build, 'web'));
    assert.deepEqual(full.programs, ['vemo.exe', 'vemodata.69']);
    assert.ok(full.files.includes('vemodata.911'));
    if (!no_player) assert.equal(full.musicPlayer, 'chiptune3.js');
    assert.equal(readFileSync(join(build, 'web', 'show', 'vemodata.69'), 'utf8'), 'vemo-entry vemomuz\n');
    // The page's own program file names the entry point, not vemo.exe's ELF.
    assert.equal(readFileSync(join(page, 'show', 'vemo.exe'), 'utf8'), 'vemo-entry vemo\n');
    const other = join(work, 'other');
    mkdirSync(other);
    writeFileSync(join(other, 'notes.txt'), 'mine');
    assert.throws(() => execFileSync(tool.kit, ['web', join(work, 'fixture'), other], { stdio: 'pipe' }), /not a show's page/);
    assert.equal(readFileSync(join(other, 'notes.txt'), 'utf8'), 'mine');
  });
});

// scripts/serve-web.sh on a port of its choosing: resolves to its address
// once it says it listens, and the process.
function serve_web(dir, port = '0') {
  const script = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/serve-web.sh');
  const proc = spawn(script, [dir, port], { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  return new Promise((resolve, reject) => {
    proc.stderr.on('data', (d) => {
      said += d;
      const m = /open (http:\/\/127\.0\.0\.1:\d+)\//.exec(said);
      if (m) resolve({ url: m[1], proc, said: () => said });
    });
    proc.on('exit', (code) => reject(Object.assign(new Error('serve-web ended: ' + said), { code, said })));
  });
}
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    request(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject).end();
  });
}

describe('scripts/serve-web.sh', { skip }, () => {
  test('serves the page compressed and nothing else; a port in use is one line', async () => {
    const web = await serve_web(join(build, 'web'));
    try {
      const page = await get(web.url + '/', { 'Accept-Encoding': 'gzip' });
      assert.equal(page.status, 200);
      assert.equal(page.headers['content-encoding'], 'gzip');
      assert.equal(page.headers['content-security-policy'], kPolicy);
      const plain = await get(web.url + '/show/vemodata.008');
      assert.deepEqual(plain.body, readFileSync(join(build, 'web', 'show', 'vemodata.008')));
      // No listing, no dotfile, nothing outside the page.
      for (const path of ['/show/', '/.vemokit-web', '/show/..%2f..%2fCMakeCache.txt', '/%2e%2e/CMakeCache.txt'])
        assert.equal((await get(web.url + path)).status, 404, path);
      // The page plays through it.
      const tab = await browser.open(web.url + '/?clock=virtual&speed=native', 800, 600);
      try {
        await tab.wait_for('window.vemo && vemo.tick > 100', 60, 'the show to run');
      } finally {
        await tab.close();
      }
      // A second server on the same port says so in one line.
      const port = new URL(web.url).port;
      const second = await serve_web(join(build, 'web'), port).then(() => null, (e) => e);
      assert.ok(second, 'a second server started on a port in use');
      assert.equal(second.code, 1);
      assert.equal(second.said.trim(), `serve-web: port ${port} is in use; give another: scripts/serve-web.sh ${join(build, 'web')} PORT`);
    } finally {
      web.proc.kill();
    }
  });
});
