// The show's web page in a real browser (headless Chromium), served from
// 127.0.0.1: in the virtual clock its frame log must be vemo-play's at every
// tick, for the fixture show and the default show, at native and vintage
// speed (and at a speed given as a number); in the real clock the picture
// stands at 4:3 on black, the page starts on a click, its music plays, and
// Esc ends the run.
//
//   node tests/web/page_test.mjs --build BUILD_DIR
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

let work, browser, server;
before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'vemo-web-test-'));
  execFileSync(tool.fixture, [join(work, 'fixture')]);
  execFileSync(tool.kit, ['web', join(work, 'fixture'), join(work, 'fixture-page')]);
  server = await serve({ '/fixture/': join(work, 'fixture-page'), '/default/': join(build, 'web') });
  browser = await Browser.launch(chromium);
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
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
    return await page.eval('({status: vemo.status, error: vemo.error, log: vemo.frameLog, console: vemo.console, music: vemo.music})');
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
      // The launcher's farewell went to the page's console, last.
      assert.equal(got.console.at(-1), kFarewell);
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

describe('the page in the real clock', { skip }, () => {
  test('the final picture stands centred at 4:3 on black', async () => {
    // 1280 x 720: the picture is 960 x 720 from x = 160.
    const page = await browser.open(server.url + '/fixture/?start=auto&speed=native', 1280, 720);
    try {
      // The fixture's final picture, a diagonal gradient, stands from
      // retrace 537 to 706.
      await page.wait_for('window.vemo && vemo.tick >= 560', 60, 'the final picture');
      const shot = await page.screenshot();
      // The fullscreen button sits on the black beside the picture.
      const button = await page.eval("(() => { const r = document.getElementById('fullscreen').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; })()");
      const on_button = (x, y) => x >= button[0] - 1 && x <= button[2] + 1 && y >= button[1] - 1 && y <= button[3] + 1;
      mkdirSync(join(build, 'web-test'), { recursive: true });
      writeFileSync(join(build, 'web-test', 'fixture-finale.png'), shot);
      const { width, height, rgba } = read_png(shot);
      assert.deepEqual([width, height], [1280, 720]);
      let left = width, right = -1, top = height, bottom = -1, lit = 0;
      for (let y = 0; y < height; ++y)
        for (let x = 0; x < width; ++x) {
          const o = (y * width + x) * 4;
          if (rgba[o] + rgba[o + 1] + rgba[o + 2] < 24 || on_button(x, y)) continue;
          ++lit;
          left = Math.min(left, x); right = Math.max(right, x);
          top = Math.min(top, y); bottom = Math.max(bottom, y);
        }
      // Nothing outside the picture's box; the picture fills it.
      assert.ok(left >= 158 && right <= 1121 && top >= 0 && bottom <= 719, `lit box ${left}-${right} x ${top}-${bottom}`);
      assert.ok(right - left + 1 >= 950 && bottom - top + 1 >= 710, `lit box ${left}-${right} x ${top}-${bottom}`);
      assert.ok(Math.abs((right - left + 1) / (bottom - top + 1) - 4 / 3) < 0.02);
      assert.ok(lit > 0.9 * 960 * 720, lit + ' lit pixels');
    } finally {
      await page.close();
    }
  });

  test('the page starts on a click, its music plays, and Esc ends the run', { skip: no_player }, async () => {
    const page = await browser.open(server.url + '/default/', 800, 600);
    try {
      await page.wait_for("window.vemo && vemo.status === 'ready'", 60, 'the page to load');
      assert.equal(await page.eval("document.getElementById('message').textContent"), 'click to start');
      assert.equal(await page.eval('vemo.tick'), 0);
      for (const type of ['mousePressed', 'mouseReleased'])
        await page.send('Input.dispatchMouseEvent', { type, x: 400, y: 300, button: 'left', clickCount: 1 });
      await page.wait_for('vemo.tick > 10', 30, 'the show to run');
      // The player started with the show, and libopenmpt's worklet renders.
      assert.deepEqual(await page.eval('vemo.music'), [{ call: 'start', file: '/show/vemodata.911', tick: 0 }]);
      await page.wait_for('vemo.musicPlaying', 30, 'the music to play');
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
      await page.wait_for("vemo.status === 'stopped'", 30, 'the run to stop');
      // Stopped, the run says no farewell and the player is not called again.
      assert.ok(!(await page.eval('vemo.console')).includes(kFarewell));
      assert.equal((await page.eval('vemo.music')).length, 1);
    } finally {
      await page.close();
    }
  });
});

describe('vemokit web', { skip }, () => {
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
