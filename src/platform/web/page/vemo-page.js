// The show's page: loads the show built for the web, the show's files and
// the music player (showing how much has arrived), starts on a click, a tap
// or a key (browsers start sound only then), draws every frame on the
// canvas, plays the music in sync, holds the show and its music together
// while the tab is hidden, and ends on Esc. When the run is over it shows
// what the show printed, as the text screen did after a DOS program ended.
// The player page, which has no show of its own, plays one that the user
// drops on it or chooses.
//
// Settings in the address: ?speed=native|vintage|N (accesses to the screen
// a retrace, as vemo-play --speed), ?clock=real|virtual, ?pixels=sharp|smooth
// (sharp, the default: every row of VGA pixels the same height and no
// colour blended; smooth: the picture fills the window, its last step
// filtered). For tests: ?framelog=1 keeps the frame log, ?start=auto starts
// without a gesture; the virtual clock always starts at once and runs as
// fast as it can.
// window.vemo tells how the run goes: status, tick, console, music (the
// player's calls), musicPlaying, musicTime (where the music stood at the
// retrace musicTimeTick), musicError, audioState, held, frameLog,
// loadedBytes and totalBytes (until "click to start" and on while the show
// runs: the largest animation and the files after it come then), waiting
// (the file the show waits for, still on its way), waitedMs (how long it
// waited for such files in all), loadError; on the player page checkLines, the lines of
// the check of the show given (status 'choosing' until one is given,
// 'refused' when it has errors).
(function () {
  'use strict';
  const kVintage = 40000;
  const kRetraceHz = 25175000 / (800 * 449);
  // A player that has not come up by then is said to have failed.
  const kMusicPatienceMs = 60000;
  const params = new URLSearchParams(location.search);
  const vemo = (window.vemo = {
    status: 'loading', musicPlaying: false, musicError: null, console: [], music: [], frameLog: null, error: null,
    held: false, loadedBytes: 0, totalBytes: 0, waiting: null, waitedMs: 0, loadError: null,
    loadedMs: null, startedMs: null, firstFrameMs: null, endedMs: null, musicReadyMs: null, musicPlayingMs: null,
  });

  // The frame log so far (with ?framelog=1), while the show runs.
  vemo.frameLogNow = () => (module && keepLog ? module.UTF8ToString(module._vemo_web_frame_log()) : null);
  // The retraces passed so far.
  Object.defineProperty(vemo, 'tick', { get: () => (module && vemo.status !== 'ready' ? module._vemo_web_tick() : 0) });
  Object.defineProperty(vemo, 'audioState', { get: () => (audio ? audio.state : null) });
  // How often the clock found the show held (a hidden tab) at a retrace due.
  Object.defineProperty(vemo, 'holdWaits', { get: () => (module ? module._vemo_web_hold_waits() : 0) });

  function speed_setting() {
    const s = params.get('speed') || 'vintage';
    if (s === 'native') return 0;
    if (s === 'vintage') return kVintage;
    if (/^[1-9][0-9]{0,11}$/.test(s)) return Number(s);
    console.warn('vemo: speed is native, vintage or a whole number of accesses a retrace, not "' + s + '"; playing at vintage');
    return kVintage;
  }
  const clock = params.get('clock') === 'virtual' ? 'virtual' : 'real';
  const speed = speed_setting();
  const sharp = params.get('pixels') !== 'smooth';
  const keepLog = params.get('framelog') === '1';
  const autostart = clock === 'virtual' || params.get('start') === 'auto';
  // The show the page was made for; the player page has none until the user
  // gives one.
  const manifest = document.getElementById('vemo-show');
  let show = manifest ? JSON.parse(manifest.textContent) : null;
  // Music plays only in the real clock, and only when the page has a player.
  let wantMusic = !!show && clock === 'real' && !!show.musicPlayer && show.programs.includes('vemodata.69');

  const canvas = document.getElementById('screen');
  const overlay = document.getElementById('overlay');
  const message = document.getElementById('message');
  const progress = document.getElementById('progress');
  const consoleText = document.getElementById('console');
  const button = document.getElementById('fullscreen');
  const notice = document.getElementById('notice');

  function show_message(text) {
    message.textContent = text;
    overlay.hidden = false;
  }

  function fail(text) {
    vemo.status = 'failed';
    vemo.error = text;
    console.error('vemo: ' + text);
    progress.hidden = true;
    consoleText.textContent = vemo.console.join('\n');
    show_message(text);
  }

  // ---------------------------------------------------------------- picture
  // 320 x 200 shown at 4:3, each pixel 1.2 times taller than wide. Sharp:
  // the canvas is the screen itself, enlarged by the browser without
  // filtering to a whole number of device pixels a row, so every row is as
  // high as the next and columns differ by at most one device pixel. Smooth:
  // enlarged by whole factors first, then filtered the last step to fill the
  // window.
  const small = sharp ? canvas : document.createElement('canvas');
  small.width = 320;
  small.height = 200;
  if (!sharp) canvas.classList.add('smooth');
  const smallCtx = small.getContext('2d');
  const image = smallCtx.createImageData(320, 200);
  const pixels = new Uint32Array(image.data.buffer);
  const colours = new Uint32Array(256);
  const ctx = canvas.getContext('2d');
  let frame = null;   // the newest frame: pointers into the module's memory
  let drawn = true;
  let module = null;

  function layout() {
    const dpr = window.devicePixelRatio || 1;
    const W = window.innerWidth * dpr, H = window.innerHeight * dpr;  // device pixels
    let h = Math.min(H, W * 3 / 4);
    if (sharp) h = 200 * Math.max(1, Math.floor(h / 200));
    const w = Math.round(h * 4 / 3);
    if (!sharp) {
      canvas.width = 320 * Math.max(1, Math.ceil(w / 320));
      canvas.height = 200 * Math.max(1, Math.ceil(h / 200));
    }
    // Whole device pixels from the corner, so that nothing is resampled.
    canvas.style.transform = 'none';
    canvas.style.width = w / dpr + 'px';
    canvas.style.height = h / dpr + 'px';
    canvas.style.left = Math.floor((W - w) / 2) / dpr + 'px';
    canvas.style.top = Math.floor((H - h) / 2) / dpr + 'px';
    drawn = false;
  }

  function draw() {
    ctx.imageSmoothingEnabled = false;
    if (!frame || frame.mode !== 0x13) {
      ctx.fillStyle = '#000';  // text mode: the monitor shows black
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      return;
    }
    const heap = module.HEAPU8;
    const pal = heap.subarray(frame.palette, frame.palette + 768);
    const wide = (v) => (v << 2) | (v >> 4);
    for (let i = 0; i < 256; ++i)
      colours[i] = 0xff000000 | (wide(pal[3 * i + 2]) << 16) | (wide(pal[3 * i + 1]) << 8) | wide(pal[3 * i]);
    const screen = heap.subarray(frame.screen, frame.screen + 64000);
    for (let i = 0; i < 64000; ++i) pixels[i] = colours[screen[i]];
    smallCtx.putImageData(image, 0, 0);
    if (!sharp) ctx.drawImage(small, 0, 0, canvas.width, canvas.height);
    if (vemo.firstFrameMs === null) vemo.firstFrameMs = performance.now();
  }

  function on_animation_frame() {
    if (!drawn) {
      draw();
      drawn = true;
    }
    if (vemo.status === 'running') requestAnimationFrame(on_animation_frame);
  }

  // ---------------------------------------------------------------- notices
  // One line in the corner: that sound waits for a gesture, that the music
  // could not be had, or a passing word.
  let passing = null;
  function update_notice() {
    let text = null;
    if (passing) text = passing;
    else if (vemo.loadError) text = vemo.loadError;
    else if (vemo.musicError) text = vemo.musicError;
    else if (audio && audio.state === 'suspended' && !vemo.held && (wanted || playing) &&
             vemo.status === 'running') text = 'click for sound';
    notice.textContent = text || '';
    notice.hidden = !text;
  }
  function say_for_a_moment(text) {
    passing = text;
    update_notice();
    setTimeout(() => {
      if (passing === text) passing = null;
      update_notice();
    }, 3000);
  }

  // ---------------------------------------------------------------- music
  // The player is libopenmpt built for the web, as an AudioWorklet
  // (chiptune3): it plays the module the batch names, from the page's file
  // system, looping as our player does. It is fetched while the show's files
  // load; its audio context waits for the first gesture (a click, a tap or a
  // key other than a modifier). When the player comes up after the show has
  // called it, the music starts where the show is.
  let audio = null;
  let player = null;
  let fade = null;
  let playing = false;
  let wanted = null;  // the music the show started: { file, tick, lateMs }

  function music_failed(why) {
    if (vemo.musicError) return;
    vemo.musicError = 'music could not be loaded: ' + why + '; the show plays on silent';
    console.warn('vemo: ' + vemo.musicError);
    update_notice();
  }

  function prepare_music() {
    if (!wantMusic) return;
    if (!window.AudioContext || !window.AudioWorkletNode) {
      music_failed('this browser has no audio worklets');
      return;
    }
    audio = new AudioContext();
    audio.addEventListener('statechange', update_notice);
    const patience = setTimeout(() => { if (!player) music_failed('its player did not start in ' + kMusicPatienceMs / 1000 + ' s'); },
                                kMusicPatienceMs);
    import('./' + show.musicPlayer).then(({ ChiptuneJsPlayer }) => {
      const p = new ChiptuneJsPlayer({ context: audio, repeatCount: -1 });
      fade = audio.createGain();
      p.gain.connect(fade).connect(audio.destination);
      p.onInitialized(() => {
        clearTimeout(patience);
        if (vemo.musicError) return;
        player = p;
        vemo.musicReadyMs = performance.now();
        begin_music();
      });
      p.onProgress((at) => {
        if (!vemo.musicPlaying) vemo.musicPlayingMs = performance.now();
        vemo.musicPlaying = true;
        vemo.musicTime = at.pos;
        vemo.musicTimeTick = module ? module._vemo_web_tick() : 0;
      });
      p.onError((e) => {
        const file = wanted ? wanted.file.replace(/^\/show\//, '') : 'the module';
        music_failed(e && e.type === 'Load' ? 'cannot read ' + file : file + ' is not a music module');
      });
    }).catch((e) => {
      clearTimeout(patience);
      music_failed(String(e && e.message ? e.message : e));
    });
  }

  // Every gesture may let sound start: the context resumes, unless the show
  // is held.
  function gesture() {
    if (audio && audio.state === 'suspended' && !vemo.held) audio.resume().catch(() => {}).then(update_notice);
  }

  function begin_music() {
    if (!player || !wanted || playing) return;
    let bytes;
    try {
      bytes = module.FS.readFile(wanted.file);
    } catch (e) {
      music_failed('cannot read ' + wanted.file.replace(/^\/show\//, ''));
      return;
    }
    fade.gain.cancelScheduledValues(audio.currentTime);
    fade.gain.setValueAtTime(1, audio.currentTime);
    player.play(bytes.slice().buffer);
    // The music began on the retrace of the call; where it stands now.
    const since = (module._vemo_web_tick() - wanted.tick) / kRetraceHz;
    const at = since > 0 ? since : wanted.lateMs / 1000;
    if (at > 0.001) player.setPos(at);
    playing = true;
  }

  function music_start(file, tick, lateMs, live) {
    vemo.music.push({ call: 'start', file: file, tick: tick });
    if (!live || !wantMusic) return 1;
    wanted = { file: file, tick: tick, lateMs: lateMs };
    begin_music();
    update_notice();
    return 1;
  }

  function music_stop(tick, live) {
    vemo.music.push({ call: 'stop', tick: tick });
    wanted = null;
    if (!playing) return 0;
    playing = false;
    const t = audio.currentTime;
    fade.gain.setValueAtTime(1, t);
    fade.gain.linearRampToValueAtTime(0, t + 0.5);
    const p = player;
    setTimeout(() => p.stop(), 500);
    return live ? 500 : 0;
  }

  function music_cut() {
    wanted = null;
    if (!playing) return;
    playing = false;
    player.stop();
  }

  // ------------------------------------------------------- a hidden tab
  // While the tab is hidden or frozen the show and its music are held
  // together: the clock stops at the retrace it stands on and the music where
  // it is, and both go on from there when the tab is back. (Left running, a
  // hidden tab's timers come once a second and the show would fall behind
  // its music.)
  let frozen = false;
  function update_hold() {
    const hold = frozen || document.visibilityState === 'hidden';
    if (hold === vemo.held || vemo.status !== 'running' || clock !== 'real') return;
    vemo.held = hold;
    module._vemo_web_hold(hold ? 1 : 0);
    if (audio && hold) audio.suspend().catch(() => {});
    else if (audio && navigator.userActivation && navigator.userActivation.hasBeenActive) audio.resume().catch(() => {});
    update_notice();
  }
  document.addEventListener('visibilitychange', update_hold);
  document.addEventListener('freeze', () => { frozen = true; update_hold(); });
  document.addEventListener('resume', () => { frozen = false; update_hold(); });

  // ---------------------------------------------------------------- the run
  function run_ended(status, stopped) {
    vemo.status = stopped ? 'stopped' : 'ended';
    vemo.exitStatus = status;
    vemo.endedMs = performance.now();
    if (keepLog) vemo.frameLog = module.UTF8ToString(module._vemo_web_frame_log());
    music_cut();
    frame = null;  // the run is over: the monitor goes black
    draw();
    set_idle(false);
    update_notice();
    consoleText.textContent = vemo.console.join('\n');
    const again = manifest ? 'click to play again' : 'click to choose a show';
    show_message((stopped ? 'stopped — ' : 'the end — ') + again);
  }

  function start() {
    if (vemo.status !== 'ready') return;
    vemo.status = 'starting';
    overlay.hidden = true;
    gesture();
    vemo.status = 'running';
    vemo.startedMs = performance.now();
    update_notice();
    update_hold();
    pointer_moved();  // the controls hide once the pointer has stood still
    requestAnimationFrame(on_animation_frame);
    // main returns at the show's first sleep; the run goes on from there.
    module.callMain(['clock=' + clock, 'speed=' + speed, 'framelog=' + (keepLog ? 1 : 0)]);
  }

  // ---------------------------------------------------------- the controls
  function set_idle(idle) {
    button.classList.toggle('idle', idle);
    document.body.classList.toggle('idle', idle);
  }
  let idleTimer = null;
  function pointer_moved() {
    set_idle(false);
    clearTimeout(idleTimer);
    // While the show plays and the pointer is still, nothing covers it.
    idleTimer = setTimeout(() => { if (vemo.status === 'running') set_idle(true); }, 2000);
  }

  function toggle_fullscreen() {
    if (!document.fullscreenEnabled) {
      say_for_a_moment('fullscreen is not allowed here');
      return;
    }
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen().catch((e) => say_for_a_moment('no fullscreen: ' + e.message));
  }
  document.addEventListener('fullscreenchange', () => {
    button.textContent = document.fullscreenElement ? 'leave fullscreen' : 'fullscreen';
    layout();
  });

  const kModifiers = ['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper', 'Fn', 'FnLock',
                      'CapsLock', 'NumLock', 'ScrollLock', 'Symbol', 'SymbolLock'];
  button.addEventListener('pointerup', (e) => e.stopPropagation());
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    gesture();
    toggle_fullscreen();
  });
  window.addEventListener('pointerup', () => {
    gesture();
    if (vemo.status === 'ready') start();
    else if (vemo.status === 'ended' || vemo.status === 'stopped') location.reload();
  });
  window.addEventListener('pointermove', pointer_moved);
  window.addEventListener('keydown', (e) => {
    // A modifier alone is no gesture to the browser: it starts nothing.
    if (kModifiers.includes(e.key)) return;
    if (e.key === 'Enter' && e.altKey) {
      e.preventDefault();
      gesture();
      toggle_fullscreen();
    } else if ((e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.metaKey && !e.altKey) {
      gesture();
      toggle_fullscreen();
    } else if (e.key === 'Escape') {
      if (vemo.status === 'running') module._vemo_web_stop();
    } else {
      gesture();
      if (vemo.status === 'ready') start();
    }
  });
  window.addEventListener('resize', layout);
  layout();

  // ---------------------------------------------------------------- loading
  function show_progress() {
    if (vemo.status !== 'loading') return;  // the rest comes while the page waits or plays
    const total = vemo.totalBytes;
    const kB = (n) => Math.round(n / 1024);
    progress.hidden = total === 0;
    progress.firstElementChild.style.width = (total ? Math.min(100, 100 * vemo.loadedBytes / total) : 0) + '%';
    message.textContent = total ? 'loading… ' + kB(vemo.loadedBytes) + ' of ' + kB(total) + ' kB' : 'loading…';
  }

  async function fetch_bytes(name) {
    const response = await fetch('show/' + encodeURIComponent(name));
    if (!response.ok) throw new Error('cannot load ' + name + ': ' + response.status + ' ' + response.statusText);
    if (!response.body) return new Uint8Array(await response.arrayBuffer());
    const chunks = [];
    let length = 0;
    for (const reader = response.body.getReader(); ;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      length += value.length;
      vemo.loadedBytes += value.length;
      show_progress();
    }
    const bytes = new Uint8Array(length);
    let at = 0;
    for (const c of chunks) {
      bytes.set(c, at);
      at += c.length;
    }
    return bytes;
  }

  async function create_module() {
    const m = await createVemo({
      print: (text) => { vemo.console.push(text); console.log(text); },
      printErr: (text) => { vemo.console.push(text); console.warn(text); },
    });
    m.vemoFrame = (screen, palette, mode, tick) => {
      frame = { screen: screen, palette: palette, mode: mode, tick: tick };
      drawn = false;
    };
    m.vemoRunEnded = run_ended;
    m.vemoMusicStart = music_start;
    m.vemoMusicStop = music_stop;
    m.vemoFileArrived = file_arrived;
    m.FS.mkdir('/show');
    return m;
  }

  // The files still on their way, by name: a promise of each one's arrival.
  // The show waits for such a file when it opens it (the module asks
  // vemoFileArrived first), so a late file makes it wait, never fail;
  // vemo.waiting names the file it waits for.
  const arriving = new Map();
  function file_arrived(path) {
    const name = path.replace(/^(\.\/|\/show\/)/, '');
    const coming = arriving.get(name);
    if (!coming) return Promise.resolve();
    vemo.waiting = name;
    const since = performance.now();
    return coming.then(() => {
      vemo.waiting = null;
      vemo.waitedMs += performance.now() - since;
    });
  }

  function put_file(name, bytes) {
    module.FS.writeFile('/show/' + name, bytes);
    module.FS.chmod('/show/' + name, show.programs.includes(name) ? 0o755 : 0o644);
  }

  function ready() {
    vemo.loadedMs = performance.now();
    vemo.status = 'ready';
    progress.hidden = true;
    if (autostart) start();
    else show_message('click to start');
  }

  // The files the show opens after the largest animation has begun: those
  // come while the show runs. The show opens its font, block order and
  // script, then the intro's pictures and animations in a fixed order
  // (003, 666, 002, 666, 000, 347, 112), then the pages' pictures. The
  // music and its player come before "click to start", so that the show
  // starts with its music.
  const kLate = ['vemodata.347', 'vemodata.112', 'vemodata.001', 'vemodata.005', 'vemodata.006'];

  async function load() {
    // The manifest tells each file's size, so the whole is known at once.
    vemo.totalBytes = (show.sizes || []).reduce((a, b) => a + b, 0);
    show_progress();
    prepare_music();
    const made = create_module();
    // The virtual clock has nothing to gain from an early start: it waits
    // for every file, so that its run is the same however the files come.
    const late = clock === 'real' ? show.files.filter((name) => kLate.includes(name)) : [];
    const early = show.files.filter((name) => !late.includes(name));
    const early_files = await Promise.all(early.map((name) => fetch_bytes(name)));
    module = await made;
    early.forEach((name, i) => put_file(name, early_files[i]));
    // The rest, one after the other in the order the show needs them, while
    // the page waits for the click and the show runs. A file that cannot be
    // had is said in the corner; the show finds it missing.
    let chain = Promise.resolve();
    for (const name of late) {
      chain = chain.then(() => fetch_bytes(name)).then((bytes) => put_file(name, bytes)).catch((e) => {
        if (!vemo.loadError) vemo.loadError = String(e && e.message ? e.message : e);
        console.error('vemo: ' + vemo.loadError);
        update_notice();
      }).finally(() => arriving.delete(name));
      arriving.set(name, chain);
    }
    ready();
  }

  // ------------------------------------------------- a show of the user's own
  // The player page (no show of its own) plays a show directory or a .zip of
  // one that the user drops on it or chooses. Its files are read in the
  // browser and never leave the machine. The data files are found whatever
  // the case of their names, as DOS finds them, in the folder that holds
  // the most of them; the show is checked as vemo-play checks it, and a
  // show with errors is not played.
  const chooser = document.getElementById('chooser');
  let showNames = null;  // the show's data files, lower case

  // The files of a drop: { path, file } for each, in every folder dropped.
  async function dropped_files(items) {
    const out = [];
    const walk = async (entry) => {
      if (entry.isFile) {
        out.push({ path: entry.fullPath.replace(/^\//, ''), file: await new Promise((ok, ko) => entry.file(ok, ko)) });
      } else if (entry.isDirectory) {
        const reader = entry.createReader();
        for (;;) {
          const some = await new Promise((ok, ko) => reader.readEntries(ok, ko));
          if (!some.length) break;
          for (const e of some) await walk(e);
        }
      }
    };
    const entries = [];
    for (const item of items) {
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) entries.push(entry);
      else if (item.getAsFile()) out.push({ path: item.getAsFile().name, file: item.getAsFile() });
    }
    for (const e of entries) await walk(e);
    return out;
  }

  // A .zip: the entries its central directory lists, { path, size, bytes() }.
  // Stored and deflated entries are read (the browser inflates them); the
  // bytes of an entry are read only when asked for.
  const kLargestEntry = 256 << 20;
  function zip_entries(name, buffer) {
    const b = new Uint8Array(buffer), v = new DataView(buffer);
    const damaged = (what) => new Error(name + ' is not a zip archive the page can read: ' + what);
    let end = -1;
    for (let i = b.length - 22; i >= Math.max(0, b.length - 22 - 65535); --i)
      if (v.getUint32(i, true) === 0x06054b50) { end = i; break; }
    if (end < 0) throw damaged('it has no central directory');
    const count = v.getUint16(end + 10, true);
    let at = v.getUint32(end + 16, true);
    if (count === 0xffff || at === 0xffffffff) throw damaged('it is a ZIP64 archive');
    const out = [];
    for (let k = 0; k < count; ++k) {
      if (at + 46 > b.length || v.getUint32(at, true) !== 0x02014b50) throw damaged('its directory is cut short');
      const flags = v.getUint16(at + 8, true), method = v.getUint16(at + 10, true);
      const packed = v.getUint32(at + 20, true), size = v.getUint32(at + 24, true);
      const n = v.getUint16(at + 28, true), extra = v.getUint16(at + 30, true), comment = v.getUint16(at + 32, true);
      const local = v.getUint32(at + 42, true);
      const path = new TextDecoder().decode(b.subarray(at + 46, at + 46 + n));
      at += 46 + n + extra + comment;
      if (path.endsWith('/')) continue;
      out.push({
        path, size,
        bytes: async () => {
          if (size > kLargestEntry) throw new Error(path + ' in ' + name + ' is ' + Math.round(size / 1048576) + ' MiB: no show file is so large');
          if (flags & 1) throw new Error(path + ' in ' + name + ' is encrypted');
          if (local + 30 > b.length || v.getUint32(local, true) !== 0x04034b50) throw damaged(path + ' is not where its directory says');
          const from = local + 30 + v.getUint16(local + 26, true) + v.getUint16(local + 28, true);
          if (from + packed > b.length) throw damaged(path + ' is cut short');
          const data = b.subarray(from, from + packed);
          let bytes;
          if (method === 0) bytes = data.slice();
          else if (method === 8)
            bytes = new Uint8Array(await new Response(new Blob([data]).stream().pipeThrough(new DecompressionStream('deflate-raw'))).arrayBuffer());
          else throw new Error(path + ' in ' + name + ' is compressed in a way the page cannot read (method ' + method + ')');
          if (bytes.length !== size) throw damaged(path + ' does not have the size its directory says');
          return bytes;
        },
      });
    }
    return out;
  }

  // What the user gave: the show's files, { name (lower case), path, bytes() }.
  async function show_of(given) {
    let candidates = [];
    for (const g of given) {
      if (/\.zip$/i.test(g.path) && given.length === 1) {
        for (const e of zip_entries(g.path, await g.file.arrayBuffer())) candidates.push(e);
      } else {
        candidates.push({ path: g.path, size: g.file.size, bytes: async () => new Uint8Array(await g.file.arrayBuffer()) });
      }
    }
    // The folder that holds the most of the show's files is the show.
    const folders = new Map();
    for (const c of candidates) {
      const slash = c.path.lastIndexOf('/');
      const name = c.path.slice(slash + 1).toLowerCase();
      if (!showNames.includes(name)) continue;
      const folder = c.path.slice(0, slash + 1);
      if (!folders.has(folder)) folders.set(folder, []);
      folders.get(folder).push(Object.assign({ name }, c));
    }
    let best = null;
    for (const [folder, files] of folders)
      if (!best || files.length > best.files.length || (files.length === best.files.length && folder.length < best.folder.length))
        best = { folder, files };
    return best ? best.files : [];
  }

  function refuse(lines, text) {
    vemo.status = 'refused';
    vemo.checkLines = lines;
    consoleText.textContent = lines.join('\n');
    chooser.hidden = false;
    show_message(text);
  }

  async function play_given(given) {
    if (!['choosing', 'refused'].includes(vemo.status)) return;
    vemo.status = 'reading';
    chooser.hidden = true;
    consoleText.textContent = '';
    show_message('reading the show…');
    let files;
    try {
      files = await show_of(given);
    } catch (e) {
      refuse([String(e && e.message ? e.message : e)], 'that show cannot be read — drop or choose another');
      return;
    }
    if (files.length === 0) {
      refuse(['none of the show\'s data files (vemodata.000 and the rest) is there'], 'that is no show — drop or choose another');
      return;
    }
    const FS = module.FS;
    for (const name of FS.readdir('/show')) if (name !== '.' && name !== '..') FS.unlink('/show/' + name);
    const lines = [];
    const seen = new Map();
    for (const f of files) {
      if (seen.has(f.name)) {
        lines.push('error: ' + seen.get(f.name) + ' and ' + f.path + ' are the same name to DOS: keep one of them');
        continue;
      }
      seen.set(f.name, f.path);
      try {
        FS.writeFile('/show/' + f.name, await f.bytes());
      } catch (e) {
        lines.push('error: cannot read ' + f.path + ': ' + String(e && e.message ? e.message : e));
      }
    }
    lines.push(...check_lines('/show'));
    if (lines.some((l) => l.startsWith('error: '))) {
      refuse(lines, 'the show has errors and is not played — drop or choose another');
      return;
    }
    // Its programs are the page's entry points.
    const programs = ['vemo.exe'];
    FS.writeFile('/show/vemo.exe', 'vemo-entry vemo\n');
    if (seen.has('vemodata.69')) {
      FS.writeFile('/show/vemodata.69', 'vemo-entry vemomuz\n');
      programs.push('vemodata.69');
    }
    for (const name of programs) FS.chmod('/show/' + name, 0o755);
    vemo.checkLines = lines;
    show = { files: ['vemo.exe', ...seen.keys()], programs, musicPlayer: 'chiptune3.js' };
    wantMusic = clock === 'real' && programs.includes('vemodata.69');
    prepare_music();
    // The warnings stay on the page until the show starts.
    consoleText.textContent = lines.join('\n');
    ready();
  }

  function check_lines(dir) {
    const at = module._malloc(dir.length * 4 + 1);
    module.stringToUTF8(dir, at, dir.length * 4 + 1);
    const text = module.UTF8ToString(module._vemo_web_check(at));
    module._free(at);
    return text.split('\n').filter((l) => l);
  }

  async function load_player() {
    module = await create_module();
    showNames = module.UTF8ToString(module._vemo_web_show_files()).split('\n').filter((l) => l);
    vemo.status = 'choosing';
    chooser.hidden = false;
    show_message('drop a show\'s folder or a .zip of one here, or choose one');
    for (const input of chooser.querySelectorAll('input')) {
      input.addEventListener('change', () => {
        const given = [...input.files].map((file) => ({ path: file.webkitRelativePath || file.name, file }));
        input.value = '';
        play_given(given);
      });
    }
    // The page outlines itself while something is dragged over it.
    const dragging = (on) => document.body.classList.toggle('dragging', on);
    window.addEventListener('dragover', (e) => {
      e.preventDefault();
      dragging(['choosing', 'refused'].includes(vemo.status));
    });
    window.addEventListener('dragleave', (e) => { if (!e.relatedTarget) dragging(false); });
    window.addEventListener('drop', (e) => {
      e.preventDefault();
      dragging(false);
      if (!['choosing', 'refused'].includes(vemo.status)) return;
      dropped_files([...e.dataTransfer.items]).then(play_given, (err) => refuse([String(err.message || err)], 'that show cannot be read — drop or choose another'));
    });
  }

  // A page made with vemokit web --offline keeps itself for offline use.
  if (show && show.offline && navigator.serviceWorker && location.protocol !== 'file:')
    navigator.serviceWorker.register('vemo-sw.js').catch((e) => console.warn('vemo: not kept for offline use: ' + e.message));

  if (location.protocol === 'file:')
    fail('this page plays only when it is served over HTTP: serve its folder with any static web server ' +
         '(for example "python3 -m http.server" in the folder) and open the address it gives');
  else
    (show ? load() : load_player()).catch((e) => fail(String(e && e.message ? e.message : e)));
})();
