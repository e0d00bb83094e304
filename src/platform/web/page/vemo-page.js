// The show's page: loads the show built for the web and the show's files,
// starts on a click or a key (browsers start sound only then), draws every
// frame on the canvas, plays the music in sync, and ends on Esc.
//
// Settings in the address: ?speed=native|vintage|N (accesses to the screen
// a retrace, as vemo-play --speed), ?clock=real|virtual. For tests:
// ?framelog=1 keeps the frame log, ?start=auto starts without a click; the
// virtual clock always starts at once and runs as fast as it can.
// window.vemo tells how the run goes: status, tick, console, music (the
// player's calls), musicPlaying, frameLog.
(function () {
  'use strict';
  const kVintage = 40000;
  const params = new URLSearchParams(location.search);
  const vemo = (window.vemo = {
    status: 'loading', musicPlaying: false, console: [], music: [], frameLog: null, error: null,
    loadedMs: null, startedMs: null, firstFrameMs: null, endedMs: null,
  });

  // The frame log so far (with ?framelog=1), while the show runs.
  vemo.frameLogNow = () => (module && keepLog ? module.UTF8ToString(module._vemo_web_frame_log()) : null);
  // The retraces passed so far.
  Object.defineProperty(vemo, 'tick', { get: () => (module && vemo.status !== 'ready' ? module._vemo_web_tick() : 0) });

  function fail(message) {
    vemo.status = 'failed';
    vemo.error = message;
    console.error('vemo: ' + message);
    show_message(message);
  }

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
  const keepLog = params.get('framelog') === '1';
  const autostart = clock === 'virtual' || params.get('start') === 'auto';
  const show = JSON.parse(document.getElementById('vemo-show').textContent);

  const canvas = document.getElementById('screen');
  const overlay = document.getElementById('overlay');
  const message = document.getElementById('message');
  function show_message(text) {
    message.textContent = text;
    overlay.hidden = false;
  }

  // ---------------------------------------------------------------- picture
  // 320 x 200 shown at 4:3, each pixel 1.2 times taller than wide: enlarged
  // by whole factors first (every row of pixels the same height), then the
  // browser's smooth scaling takes it the last step to its place.
  const small = document.createElement('canvas');
  small.width = 320;
  small.height = 200;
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
    const W = window.innerWidth, H = window.innerHeight;
    const h = Math.min(H, W * 3 / 4), w = h * 4 / 3;
    const kx = Math.max(1, Math.ceil(w * dpr / 320)), ky = Math.max(1, Math.ceil(h * dpr / 200));
    canvas.width = 320 * kx;
    canvas.height = 200 * ky;
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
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
    ctx.drawImage(small, 0, 0, canvas.width, canvas.height);
    if (vemo.firstFrameMs === null) vemo.firstFrameMs = performance.now();
  }

  function on_animation_frame() {
    if (!drawn) {
      draw();
      drawn = true;
    }
    if (vemo.status === 'running') requestAnimationFrame(on_animation_frame);
  }

  // ---------------------------------------------------------------- music
  // The player is libopenmpt built for the web, as an AudioWorklet
  // (chiptune3): it plays the module the batch names, from the page's file
  // system, looping as our player does. It is made on the click or key that
  // starts the page, before the show, so that the music starts in sync.
  let audio = null;
  let player = null;
  let fade = null;
  let playing = false;

  function make_audio() {
    if (audio || !window.AudioContext) return Promise.resolve();
    audio = new AudioContext();
    if (!show.musicPlayer) return Promise.resolve();
    const made = import('./' + show.musicPlayer).then(({ ChiptuneJsPlayer }) => new Promise((resolve) => {
      const p = new ChiptuneJsPlayer({ context: audio, repeatCount: -1 });
      fade = audio.createGain();
      p.gain.connect(fade).connect(audio.destination);
      p.onInitialized(() => {
        player = p;
        resolve();
      });
      p.onProgress(() => {
        if (!vemo.musicPlaying) vemo.musicPlayingMs = performance.now();
        vemo.musicPlaying = true;
      });
      p.onError(() => say('vemomuz: ' + vemo.musicFile + ': not a music module'));
    }));
    // A player that does not come up in time leaves the show silent.
    return Promise.race([made, new Promise((resolve) => setTimeout(resolve, 3000))])
      .catch((e) => console.warn('vemo: no music: ' + e));
  }

  function say(text) {
    vemo.console.push(text);
    console.warn(text);
  }

  function music_start(file, tick, lateMs, live) {
    vemo.music.push({ call: 'start', file: file, tick: tick });
    vemo.musicFile = file.replace(/^\/show\//, '');
    if (!live || !player) return 1;
    const bytes = module.FS.readFile(file);
    fade.gain.cancelScheduledValues(audio.currentTime);
    fade.gain.setValueAtTime(1, audio.currentTime);
    player.play(bytes.slice().buffer);
    // The music's start lies on the retrace of the call.
    if (lateMs > 1) player.setPos(lateMs / 1000);
    playing = true;
    return 1;
  }

  function music_stop(tick, live) {
    vemo.music.push({ call: 'stop', tick: tick });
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
    if (!playing) return;
    playing = false;
    player.stop();
  }

  // ---------------------------------------------------------------- the run
  function run_ended(status, stopped) {
    vemo.status = stopped ? 'stopped' : 'ended';
    vemo.exitStatus = status;
    vemo.endedMs = performance.now();
    if (keepLog) vemo.frameLog = module.UTF8ToString(module._vemo_web_frame_log());
    music_cut();
    frame = null;  // the run is over: the monitor goes black
    draw();
    show_message(stopped ? 'stopped — click to play again' : 'the end — click to play again');
  }

  async function start() {
    if (vemo.status !== 'ready') return;
    vemo.status = 'starting';
    overlay.hidden = true;
    // Nothing plays live in the virtual clock.
    if (clock === 'real') {
      await make_audio();
      if (audio && audio.state === 'suspended') audio.resume();
    }
    vemo.status = 'running';
    vemo.startedMs = performance.now();
    requestAnimationFrame(on_animation_frame);
    // main returns at the show's first sleep; the run goes on from there.
    module.callMain(['clock=' + clock, 'speed=' + speed, 'framelog=' + (keepLog ? 1 : 0)]);
  }

  function toggle_fullscreen() {
    if (document.fullscreenElement) document.exitFullscreen();
    else document.documentElement.requestFullscreen().catch(() => {});
  }

  document.getElementById('fullscreen').addEventListener('click', (e) => {
    e.stopPropagation();
    toggle_fullscreen();
  });
  overlay.addEventListener('click', () => {
    if (vemo.status === 'ready') start();
    else if (vemo.status === 'ended' || vemo.status === 'stopped') location.reload();
  });
  window.addEventListener('keydown', (e) => {
    if (e.key === 'f' || e.key === 'F') {
      toggle_fullscreen();
    } else if (e.key === 'Escape') {
      if (vemo.status === 'running') module._vemo_web_stop();
    } else if (vemo.status === 'ready') {
      start();
    }
  });
  window.addEventListener('resize', layout);
  layout();

  // ---------------------------------------------------------------- loading
  async function fetch_bytes(name) {
    const response = await fetch(name);
    if (!response.ok) throw new Error('cannot load ' + name + ': ' + response.status + ' ' + response.statusText);
    return new Uint8Array(await response.arrayBuffer());
  }

  async function load() {
    const files = await Promise.all(show.files.map((name) => fetch_bytes('show/' + name)));
    module = await createVemo({
      print: (text) => { vemo.console.push(text); console.log(text); },
      printErr: (text) => { vemo.console.push(text); console.warn(text); },
    });
    module.vemoFrame = (screen, palette, mode, tick) => {
      frame = { screen: screen, palette: palette, mode: mode, tick: tick };
      drawn = false;
    };
    module.vemoRunEnded = run_ended;
    module.vemoMusicStart = music_start;
    module.vemoMusicStop = music_stop;
    const FS = module.FS;
    FS.mkdir('/show');
    show.files.forEach((name, i) => {
      FS.writeFile('/show/' + name, files[i]);
      FS.chmod('/show/' + name, show.programs.includes(name) ? 0o755 : 0o644);
    });
    vemo.loadedMs = performance.now();
    vemo.status = 'ready';
    if (autostart) start();
    else show_message('click to start');
  }

  if (location.protocol === 'file:')
    fail('browsers load this page\'s program only over HTTP: serve its directory (scripts/serve-web.sh DIR) and open it there');
  else
    load().catch((e) => fail(String(e && e.message ? e.message : e)));
})();
