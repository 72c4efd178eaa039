// player.js - the player page's main thread: the controls, the keys, the
// pattern view and the meters. The song renders in the AudioWorklet
// (worklet.js); this thread loads a second copy of it only to read what it
// shows (names, patterns, length, where each order starts) and to say why a
// file is refused, and never renders.
import { createMirelo, defaultInterpolation, MireloError } from './mirelo.js';

const $ = (id) => document.getElementById(id);
const ui = {
  file: $('file'), open: $('open'), message: $('message'), song: $('song'), title: $('title'),
  details: $('details'), play: $('play'), seek: $('seek'), time: $('time'), mode: $('mode'),
  interpolation: $('interpolation'),
  gain: $('gain'), rate: $('rate'), channels: $('channels'), view: $('view'), canvas: $('pattern'),
  instruments: $('instruments'), instrumentList: $('instrument-list'), keys: $('keys'),
  pcm: $('pcm'), status: $('status'), about: $('about'),
};

const state = {
  audio: null,       // AudioContext
  node: null,        // the worklet's AudioWorkletNode
  reader: null,      // this thread's Mirelo, for what is shown
  song: null,        // this thread's copy of the song playing
  bytes: null,       // its file
  files: [],         // opened files, for n / p
  current: -1,
  lengthFrames: 0,
  orderStarts: [],
  patterns: new Map(),
  muted: [],
  gain: 0,           // millibel
  playing: false,
  ended: false,
  seeking: false,    // the seek bar is held
  report: null,      // the worklet's last report
};

// ---- Times and texts ----

function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
function framesToMs(frames) { return frames * 1000 / state.audio.sampleRate; }

const NOTE_NAMES = ['C-', 'C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-'];
const VOLUME_EFFECTS = '-+DUSVPLRM';
const EFFECTS = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// A cell as the terminal player writes it: "C-4 01 40 F06", dots for nothing.
function cellText(c, i, compact) {
  const note = c[i], ins = c[i + 1], vol = c[i + 2], fx = c[i + 3], param = c[i + 4];
  const n = note === 97 || note === 255 ? '===' : note >= 1 && note <= 96
    ? NOTE_NAMES[(note - 1) % 12] + Math.floor((note - 1) / 12) : '...';
  const s = ins ? hex2(ins) : '..';
  if (compact) return `${n} ${s}`;
  const v = vol >= 0x10 && vol <= 0x50 ? hex2(vol - 0x10)
    : vol >= 0x60 ? VOLUME_EFFECTS[(vol >> 4) - 6] + (vol & 15).toString(16).toUpperCase() : '..';
  const e = fx || param ? (fx < 36 ? EFFECTS[fx] : '?') + hex2(param) : '...';
  return `${n} ${s} ${v} ${e}`;
}

function say(text) { ui.message.textContent = text; }

// ---- Start-up: the worklet, the module's bytes, this thread's reader ----

async function start() {
  const wasm = fetch(new URL('mirelo_wasm.wasm', import.meta.url)).then((r) => {
    if (!r.ok) throw new Error(`mirelo_wasm.wasm: ${r.status} ${r.statusText}`);
    return r.arrayBuffer();
  });
  // Created now, suspended until the first press of play (browsers start
  // audio on a user's gesture only).
  state.audio = new AudioContext({ latencyHint: 'playback' });
  await state.audio.audioWorklet.addModule(new URL('worklet.js', import.meta.url));
  state.node = new AudioWorkletNode(state.audio, 'mirelo',
    { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
  state.node.connect(state.audio.destination);
  state.node.port.onmessage = (e) => fromWorklet(e.data);
  const bytes = await wasm;
  state.reader = await createMirelo({ sampleRate: state.audio.sampleRate, wasmBinary: bytes });
  await new Promise((ready) => {
    state.onReady = ready;
    state.node.port.postMessage({ type: 'init', wasm: bytes });
  });
  ui.about.textContent = `XM player · library ${state.reader.version}`;
  ui.rate.textContent = `${state.audio.sampleRate} Hz`;
  ui.status.textContent = `Ready in ${Math.round(performance.now())} ms. Open or drop an XM module.`;
  document.body.dataset.rate = String(state.audio.sampleRate);
  document.body.dataset.state = 'ready';
  document.body.dataset.readyMs = String(Math.round(performance.now()));
}

function fromWorklet(m) {
  switch (m.type) {
    case 'ready': state.onReady(); break;
    case 'position':
      state.report = m;
      showPosition();
      break;
    case 'ended':
      state.playing = false;
      state.ended = true;
      showPlaying();
      break;
    case 'error': say(`The player stopped: ${m.message}`); break;
    default: break;
  }
}

// ---- Files ----

async function openFiles(list) {
  const files = [...list];
  // A file chosen while the page starts waits for it.
  await started;
  if (files.length === 0 || !state.reader) return;
  state.files = files;
  await openAt(0);
}

async function openAt(index) {
  if (index < 0 || index >= state.files.length) return;
  state.current = index;
  const file = state.files[index];
  const wasPlaying = state.playing;
  const bytes = await file.arrayBuffer();
  let song;
  try {
    song = state.reader.load(bytes, { mode: ui.mode.value });
  } catch (e) {
    if (!(e instanceof MireloError)) throw e;
    say(`${file.name}: ${e.message}`);
    return;
  }
  state.song?.free();
  state.song = song;
  state.bytes = bytes;
  state.patterns.clear();
  state.muted = Array(song.channels).fill(false);
  state.playing = false;
  state.ended = false;
  state.report = null;
  say(song.warnings ? `${file.name} loaded with repairs: ${song.loadMessage}` : '');
  measure();
  showSong(file.name);
  ui.status.textContent = 'Space plays and pauses; ? lists the keys.';
  state.node.port.postMessage({ type: 'load', bytes: bytes.slice(0), mode: ui.mode.value,
    interpolation: ui.interpolation.value, muted: state.muted });
  document.body.dataset.state = 'loaded';
  // n and p while a song plays play the next one, as the terminal player does.
  if (wasPlaying) play();
}

// Length and order starts of the song in the mode chosen.
function measure() {
  state.lengthFrames = state.song.length.frames;
  state.orderStarts = state.song.orderStarts();
  ui.seek.max = String(Math.max(0, Math.floor(framesToMs(state.lengthFrames)) - 1));
}

function showSong(name) {
  const s = state.song;
  ui.song.hidden = false;
  ui.title.textContent = s.title || name;
  document.title = `${s.title || name} — Mirelo`;
  const files = state.files.length > 1 ? ` · file ${state.current + 1} of ${state.files.length}` : '';
  ui.details.textContent = [name, s.tracker, `${s.channels} channels`, `${s.orders.length} orders`,
    `${s.instruments.length} instruments`, `speed ${s.tempo}`, `${s.bpm} BPM`,
    s.linear ? 'linear frequencies' : 'Amiga frequencies'].filter(Boolean).join(' · ') + files;
  ui.instrumentList.replaceChildren(...s.instruments.map((ins) => {
    const li = document.createElement('li');
    const extra = ins.samples.filter((n) => n && n !== ins.name);
    li.textContent = (ins.name || '—') + (extra.length ? ` (${extra.join(', ')})` : '');
    return li;
  }));
  ui.channels.replaceChildren(...state.muted.map((_, c) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = String(c + 1);
    b.title = `Channel ${c + 1}: click to mute`;
    b.setAttribute('aria-pressed', 'false');
    b.dataset.level = '0';
    b.addEventListener('click', () => toggleMute(1 << c));
    return b;
  }));
  ui.play.disabled = false;
  showPlaying();
  showPosition();
}

// ---- Commands ----

async function play() {
  if (!state.song) return;
  await state.audio.resume();
  if (state.ended) seekToFrame(0);
  state.playing = true;
  state.ended = false;
  state.node.port.postMessage({ type: 'play' });
  showPlaying();
}

function pause() {
  state.playing = false;
  state.node.port.postMessage({ type: 'pause' });
  showPlaying();
}

function playOrPause() { if (state.playing) pause(); else play(); }

function heardFrames() { return state.report?.position?.frames ?? 0; }

function seekToFrame(frame) {
  if (!state.song) return;
  const to = Math.min(Math.max(0, Math.floor(frame)), Math.max(0, state.lengthFrames - 1));
  state.ended = false;
  state.node.port.postMessage({ type: 'seek', frame: to });
}

function seekBy(seconds) { seekToFrame(heardFrames() + seconds * state.audio.sampleRate); }

function seekOrder(step) {
  const at = state.report?.position?.order ?? 0;
  let target = at;
  do target += step;
  while (target >= 0 && target < state.orderStarts.length && state.orderStarts[target] < 0);
  if (target >= state.orderStarts.length) return;  // no later order: it plays on
  seekToFrame(target < 0 ? 0 : state.orderStarts[target]);
}

function toggleMute(bits) {
  state.muted.forEach((m, c) => {
    if (!(bits & (1 << c))) return;
    state.muted[c] = !m;
    state.node.port.postMessage({ type: 'mute', channel: c, muted: !m });
    ui.channels.children[c].setAttribute('aria-pressed', String(!m));
  });
}

function toggleAll() {
  const any = state.muted.some((m) => m);
  let bits = 0;
  state.muted.forEach((m, c) => { if (any ? m : true) bits |= 1 << c; });
  toggleMute(bits);
}

function changeGain(step) {
  state.gain = Math.min(2400, Math.max(-10000, state.gain + step));
  ui.gain.textContent = `${state.gain > 0 ? '+' : ''}${state.gain / 100} dB`;
  state.node.port.postMessage({ type: 'gain', millibel: state.gain });
}

// A mode brings its own interpolation, as in the mirelo player; the menu
// may pick another afterwards.
function changeMode() {
  ui.interpolation.value = defaultInterpolation(ui.mode.value);
  if (!state.song) return;
  state.song.mode = ui.mode.value;
  measure();
  changeRendering();
}

function changeRendering() {
  if (!state.song) return;
  state.node.port.postMessage({ type: 'mode', mode: ui.mode.value, interpolation: ui.interpolation.value });
}

// ---- Showing where the song stands ----

function showPlaying() {
  ui.play.textContent = state.playing ? 'Pause' : 'Play';
  ui.play.setAttribute('aria-label', ui.play.textContent);
  document.body.dataset.state = state.playing ? 'playing' : state.ended ? 'ended' : 'paused';
}

function showPosition() {
  if (!state.song) return;
  const r = state.report;
  const ms = r?.position ? framesToMs(r.position.frames) : 0;
  const length = framesToMs(state.lengthFrames);
  if (!state.seeking) ui.seek.value = String(Math.floor(ms));
  const shown = state.seeking ? Number(ui.seek.value) : ms;
  ui.time.textContent = `${clock(shown)} / ${clock(length)}`;
  ui.time.dataset.ms = String(Math.floor(ms));
  const levels = r?.levels?.channels ?? [];
  [...ui.channels.children].forEach((b, c) => {
    const level = levels[c] ?? 0;
    b.dataset.level = String(level);
    b.style.setProperty('--level', String(level / 255));
  });
  if (r?.pcm) {
    const { hash, start, frames } = r.pcm;
    ui.pcm.textContent = `Played from ${clock(framesToMs(start))}: ${frames} frames, ` +
      `float PCM FNV-1a ${hash.toString(16).padStart(8, '0')}`;
    Object.assign(ui.pcm.dataset, { hash: String(hash), start: String(start), frames: String(frames) });
  }
  requestDraw();
}

// ---- The pattern view: rows around the one playing, levels on top ----

const VIEW = { rowsAround: 8, font: 12, line: 16, head: 44 };
let drawPending = false;
function requestDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; draw(); });
}

function patternAt(order) {
  const index = state.song.orders[order];
  if (index === undefined) return null;
  if (!state.patterns.has(index)) state.patterns.set(index, state.song.pattern(index));
  return state.patterns.get(index);
}

// A peak on a 48 dB scale, 0 dBFS full, as the terminal's meters.
function peakFraction(peak) {
  return peak <= 0 ? 0 : Math.max(0, (20 * Math.log10(peak / 32767) + 48) / 48);
}

function draw() {
  if (!state.song || ui.view.classList.contains('off')) return;
  const canvas = ui.canvas, s = state.song, dpr = window.devicePixelRatio || 1;
  const ctx = canvas.getContext('2d');
  const font = `${VIEW.font}px ui-monospace, "DejaVu Sans Mono", monospace`;
  ctx.font = font;
  const charW = ctx.measureText('0').width;
  const numberW = Math.ceil(charW * 4);
  // Whole cells where every channel fits; else note and instrument only, so
  // that more channels show before the view scrolls sideways.
  const compact = numberW + s.channels * Math.ceil(charW * 14.5) + 8 > ui.view.clientWidth;
  const cellW = Math.ceil(charW * ((compact ? 6 : 13) + 1.5));
  const rows = 2 * VIEW.rowsAround + 1;
  const width = Math.max(ui.view.clientWidth, numberW + s.channels * cellW + 8);
  const height = VIEW.head + rows * VIEW.line + 6;
  if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = '#0c0d12';
  ctx.fillRect(0, 0, width, height);
  ctx.font = font;
  ctx.textBaseline = 'middle';

  const r = state.report, pos = r?.position, levels = r?.levels;
  // Stereo peaks across the top.
  const half = (Math.min(width, ui.view.clientWidth) - 40) / 2;
  [['L', levels?.peakLeft ?? 0, 4], ['R', levels?.peakRight ?? 0, 24 + half]].forEach(([name, peak, x]) => {
    ctx.fillStyle = '#9097a8';
    ctx.fillText(name, x, 9);
    ctx.fillStyle = '#2c3140';
    ctx.fillRect(x + 12, 4, half - 8, 10);
    ctx.fillStyle = peak > 32767 ? '#d06060' : '#5fd38a';
    ctx.fillRect(x + 12, 4, (half - 8) * Math.min(1, peakFraction(peak)), 10);
  });
  // Channel heads: number, muted mark, level.
  for (let c = 0; c < s.channels; c++) {
    const x = numberW + c * cellW;
    ctx.fillStyle = state.muted[c] ? '#d06060' : '#9097a8';
    ctx.fillText(`${c + 1}${state.muted[c] ? ' M' : ''}`, x, 28);
    ctx.fillStyle = '#2c3140';
    ctx.fillRect(x + charW * 4, 24, cellW - charW * 5, 8);
    ctx.fillStyle = state.muted[c] ? '#d06060' : '#5fd38a';
    ctx.fillRect(x + charW * 4, 24, (cellW - charW * 5) * ((levels?.channels[c] ?? 0) / 255), 8);
  }
  const order = pos?.order ?? 0, row = pos?.row ?? 0;
  const p = patternAt(order);
  const top = VIEW.head;
  // The row playing, in the middle.
  ctx.fillStyle = '#24324a';
  ctx.fillRect(0, top + VIEW.rowsAround * VIEW.line, width, VIEW.line);
  if (!p) return;
  for (let i = 0; i < rows; i++) {
    const at = row + i - VIEW.rowsAround;
    if (at < 0 || at >= p.rows) continue;
    const y = top + i * VIEW.line + VIEW.line / 2;
    ctx.fillStyle = at === row ? '#ffffff' : at % 4 === 0 ? '#b8c0d0' : '#7a8294';
    ctx.fillText(String(at).padStart(3, '0'), 4, y);
    for (let c = 0; c < s.channels; c++) {
      const x = numberW + c * cellW;
      ctx.fillStyle = state.muted[c] ? '#6a5050' : at === row ? '#ffffff' : '#c8d0e0';
      ctx.fillText(cellText(p.cells, (at * s.channels + c) * 5, compact), x, y);
    }
  }
}

// ---- Keys, as the terminal player's ----

function onKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.target instanceof HTMLSelectElement) return;
  const k = e.key;
  const act = {
    ' ': playOrPause, h: () => seekBy(-10), l: () => seekBy(10), j: () => seekBy(-1),
    k: () => seekBy(1), ArrowLeft: () => seekOrder(-1), ArrowRight: () => seekOrder(1),
    '!': toggleAll, '+': () => changeGain(100), '=': () => changeGain(100),
    '-': () => changeGain(-100), n: () => openAt(state.current + 1),
    p: () => openAt(state.current - 1), i: () => { ui.instruments.open = !ui.instruments.open; },
    '?': () => { ui.keys.open = !ui.keys.open; },
    v: () => { ui.view.classList.toggle('off'); requestDraw(); },
  }[k] ?? (/^[0-9]$/.test(k) ? () => toggleMute(1 << (k === '0' ? 9 : Number(k) - 1)) : null);
  if (!act || (!state.song && k !== '?')) return;
  e.preventDefault();
  act();
}

// ---- Wiring ----

ui.file.addEventListener('change', () => openFiles(ui.file.files));
ui.open.addEventListener('dragover', (e) => { e.preventDefault(); ui.open.classList.add('over'); });
ui.open.addEventListener('dragleave', () => ui.open.classList.remove('over'));
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  ui.open.classList.remove('over');
  openFiles(e.dataTransfer.files);
});
ui.play.addEventListener('click', playOrPause);
ui.seek.addEventListener('pointerdown', () => { state.seeking = true; });
ui.seek.addEventListener('input', () => { state.seeking = true; showPosition(); });
ui.seek.addEventListener('change', () => {
  state.seeking = false;
  seekToFrame(Number(ui.seek.value) * state.audio.sampleRate / 1000);
});
ui.mode.addEventListener('change', changeMode);
ui.interpolation.addEventListener('change', changeRendering);
document.addEventListener('keydown', onKey);
// A space that pressed play must not press it again as it comes up.
document.addEventListener('keyup', (e) => { if (e.key === ' ') e.preventDefault(); });
window.addEventListener('resize', requestDraw);

const started = start().catch((e) => {
  document.body.dataset.state = 'failed';
  ui.status.textContent = `The player cannot start: ${e.message ?? e}`;
});
