// mirelo.js - the Mirelo XM replay library for pages, workers, worklets and
// Node: an ES module over the library built to WebAssembly (mirelo_wasm.js
// and .wasm beside it). Its output is the native library's, bit for bit.
//
// Each song renders on an engine of its own, so one Mirelo (one
// WebAssembly instance) renders any number of songs at once.
import createMireloWasm from './mirelo_wasm.js';

/** Playback modes: the documented replay, or the rules of the tracker the
 * songs were written in (the mirelo player's default, and this package's). */
export const MODE = Object.freeze({ designed: 0, tracker: 1 });

/** How samples are read between their frames. The mirelo player's default,
 * and this package's: sinc in the tracker mode, linear (the designed mixer)
 * in the designed one. */
export const INTERPOLATION = Object.freeze({ nearest: 0, linear: 1, cubic: 2, sinc: 3 });

/** The interpolation a mode plays with unless told otherwise, as the player. */
export function defaultInterpolation(mode) { return mode === 'designed' ? 'linear' : 'sinc'; }

/** The library's result codes (TUNORA_RESULT), by name. */
export const RESULT = Object.freeze({
  OK: 0, OPEN: 1, NOT_XM: 2, UNSUPPORTED: 3, TRUNCATED: 4, MALFORMED: 5, MEMORY: 6,
  ARGUMENT: 7, STATE: 8, CALLBACK: 9,
});
const RESULT_NAMES = Object.keys(RESULT);

/** The library's load warnings (TUNORA_WARNING_*), by name. */
export const WARNING = Object.freeze({
  SAMPLES_CUT: 0x1, PATTERNS_CUT: 0x2, INSTRUMENTS_MISSING: 0x4, CLAMPED: 0x8,
  SAMPLES_SKIPPED: 0x10, PATTERNS_MISSING: 0x20,
});

/** A refused call: code is the library's result code, result its name. */
export class MireloError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'MireloError';
    this.code = code;
    this.result = RESULT_NAMES[code] ?? 'UNKNOWN';
  }
}

// The module's bytes: from the network on a page or in a worker, from the
// disk under Node. A worklet can do neither and is handed them.
async function wasmBytes() {
  const url = new URL('./mirelo_wasm.wasm', import.meta.url);
  if (url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
  return response.arrayBuffer();
}

/**
 * Loads the WebAssembly module for rendering at sampleRate (Hz, 345 ..
 * 768000). wasmBinary: the bytes of mirelo_wasm.wasm when they are at hand
 * (a worklet must pass them).
 */
export async function createMirelo({ sampleRate = 44100, wasmBinary } = {}) {
  // locateFile: the glue would otherwise build the module's URL with URL,
  // which a worklet's scope lacks; it never fetches, having the bytes.
  const wasm = await createMireloWasm({
    wasmBinary: wasmBinary ?? (await wasmBytes()), locateFile: (name) => name,
  });
  return new Mirelo(wasm, sampleRate);
}

const POSITION_FIELDS = 8;
const LEVEL_FIELDS = 34;

export class Mirelo {
  constructor(wasm, sampleRate) {
    this._w = wasm;
    // The rate is the library's to judge: an engine made at it, and freed.
    const probe = wasm._VOXLER_CreateEngine(sampleRate | 0);
    if (!probe) throw new MireloError(RESULT.ARGUMENT, `sample rate ${sampleRate}: ${TEXT(wasm, RESULT.ARGUMENT)}`);
    wasm._VOXLER_FreeEngine(probe);
    this.sampleRate = sampleRate | 0;
    const v = wasm._MIRELO_GetVersion();
    this.version = `${v >> 16}.${(v >> 8) & 255}.${v & 255}`;
    // Scratch records, allocated once: nothing is allocated per render.
    this._doubles = wasm._malloc(8 * POSITION_FIELDS);
    this._ints = wasm._malloc(4 * LEVEL_FIELDS);
    this._pcm = 0;
    this._pcmFrames = 0;
  }

  /**
   * Loads an XM module from its bytes (ArrayBuffer or a view). Throws a
   * MireloError with the library's code and message when it is refused.
   * mode: 'tracker' (default) or 'designed'; repeat: -1 forever, 0 one lap
   * (default), n more laps; interpolation: as INTERPOLATION names them, the
   * mode's default (defaultInterpolation) when not given.
   */
  load(data, { mode = 'tracker', repeat = 0, interpolation = defaultInterpolation(mode) } = {}) {
    const w = this._w;
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const buffer = w._malloc(Math.max(bytes.length, 1));
    const result = w._mw_result_new();
    if (!buffer || !result) throw new MireloError(RESULT.MEMORY, TEXT(w, RESULT.MEMORY));
    w.HEAPU8.set(bytes, buffer);
    const song = w._TUNORA_LoadSongMemory(buffer, bytes.length, 0, result);
    w._free(buffer);
    const code = w._mw_result_code(result);
    const message = w.UTF8ToString(w._mw_result_message(result));
    const warnings = w._mw_result_warnings(result);
    w._free(result);
    if (!song) throw new MireloError(code, message || TEXT(w, code));
    const s = new Song(this, song, warnings, message);
    try {
      s.mode = mode;
      s.repeat = repeat;
      s.interpolation = interpolation;
    } catch (e) {
      s.free();
      throw e;
    }
    return s;
  }

  // Throws the last result of the engine given (the default one for the
  // song's own settings); a call that refuses without setting one is ARGUMENT.
  _fail(engine = 0) {
    const w = this._w;
    const code = (engine ? w._TUNORA_EngineGetLastResult(engine) : w._TUNORA_GetLastResult()) ||
      RESULT.ARGUMENT;
    throw new MireloError(code, TEXT(w, code));
  }

  // A PCM buffer of at least frames stereo frames in the module's memory.
  _pcmBuffer(frames) {
    if (frames > this._pcmFrames) {
      this._w._free(this._pcm);
      this._pcm = this._w._malloc(frames * 8);
      if (!this._pcm) throw new MireloError(RESULT.MEMORY, TEXT(this._w, RESULT.MEMORY));
      this._pcmFrames = frames;
    }
    return this._pcm;
  }
}

function TEXT(w, code) { return w.UTF8ToString(w._TUNORA_ResultText(code)); }

export class Song {
  constructor(mirelo, handle, warnings, message) {
    const w = mirelo._w;
    this._m = mirelo;
    this._w = w;
    this._h = handle;
    this._e = 0;           // its engine, made when first needed
    this._started = false; // the engine renders it: settings go to both
    this._mode = MODE.designed;
    this._interpolation = INTERPOLATION.linear;
    this._repeat = -1;
    this._mutes = 0;
    /** TUNORA_WARNING_ flags of the load (WARNING), and what the weightiest says. */
    this.warnings = warnings;
    this.loadMessage = message;
    this.title = w.UTF8ToString(w._mw_title(handle));
    this.tracker = w.UTF8ToString(w._mw_tracker(handle));
    this.formatVersion = w._mw_version(handle);
    this.channels = w._mw_channels(handle);
    this.restart = w._mw_restart(handle);
    this.patterns = w._mw_patterns(handle);
    this.tempo = w._mw_tempo(handle);
    this.bpm = w._mw_bpm(handle);
    this.linear = w._mw_linear(handle) !== 0;
    this.orders = Array.from({ length: w._mw_orders(handle) }, (_, i) => w._mw_order_pattern(handle, i));
    this.instruments = Array.from({ length: w._mw_instruments(handle) }, (_, i) => ({
      name: w.UTF8ToString(w._mw_instrument_name(handle, i)),
      samples: Array.from({ length: w._mw_sample_count(handle, i) },
        (_, j) => w.UTF8ToString(w._mw_sample_name(handle, i, j))),
    }));
  }

  /** 'designed' or 'tracker'; applies from the next tick rendered. */
  get mode() { return this._mode === MODE.tracker ? 'tracker' : 'designed'; }
  set mode(name) {
    if (!Object.hasOwn(MODE, name)) throw new MireloError(RESULT.ARGUMENT, `unknown mode ${name}`);
    this._set((w) => w._TUNORA_SetMode(this._h, MODE[name]),
      (w, e) => w._TUNORA_EngineSetMode(e, MODE[name]));
    this._mode = MODE[name];
  }

  /** 'nearest', 'linear', 'cubic' or 'sinc'; kept across starts, applies from the next block. */
  get interpolation() {
    return Object.keys(INTERPOLATION).find((k) => INTERPOLATION[k] === this._interpolation);
  }
  set interpolation(name) {
    if (!Object.hasOwn(INTERPOLATION, name)) {
      throw new MireloError(RESULT.ARGUMENT, `unknown interpolation ${name}`);
    }
    this._engineCheck(this._w._VOXLER_EngineSetInterpolation(this._engine(), INTERPOLATION[name]));
    this._interpolation = INTERPOLATION[name];
  }

  /** Laps after the first: -1 forever, 0 none, counted from the start. */
  get repeat() { return this._repeat; }
  set repeat(laps) {
    this._set((w) => w._TUNORA_SetRepeat(this._h, laps | 0),
      (w, e) => w._TUNORA_EngineSetRepeat(e, laps | 0));
    this._repeat = laps | 0;
  }

  /** Mutes (or unmutes) music channel channel, 0 .. channels - 1. */
  mute(channel, muted = true) {
    this._set((w) => w._TUNORA_SetChannelMute(this._h, channel | 0, muted ? 1 : 0),
      (w, e) => w._TUNORA_EngineSetChannelMute(e, channel | 0, muted ? 1 : 0));
    this._mutes = muted ? this._mutes | (1 << channel) : this._mutes & ~(1 << channel);
  }
  isMuted(channel) { return (this._mutes >>> channel & 1) === 1; }

  /** Gain in millibel, -10000 .. 2400 (0, the default, leaves the output bit exact). */
  setGain(millibel) { this._engineCheck(this._w._VOXLER_EngineSetGain(this._engine(), millibel | 0)); }
  /** Moves the gain to millibel over ms milliseconds, evenly in decibels, as the song renders. */
  fade(millibel, ms) { this._engineCheck(this._w._VOXLER_EngineFade(this._engine(), millibel | 0, ms | 0)); }
  /** Stereo separation in percent, 0 (mono) .. 200 (100, the default, leaves it bit exact). */
  setStereoSeparation(percent) {
    this._engineCheck(this._w._VOXLER_EngineSetStereoSeparation(this._engine(), percent | 0));
  }

  /** One lap's length at the rate: { frames, ms, capped }. */
  get length() {
    const w = this._w, at = this._m._doubles;
    this._check(w._mw_length(this._h, this._m.sampleRate, at));
    const d = w.HEAPF64.subarray(at >> 3, (at >> 3) + 3);
    return { frames: d[0], ms: d[1], capped: d[2] !== 0 };
  }

  /** Starts rendering from the top, or from row 0 of order position order. */
  start(order = 0) {
    this._engineCheck(this._w._TUNORA_EngineStartRender(this._engine(), this._h, order | 0));
    this._started = true;
  }
  /** Stops rendering. */
  stop() {
    if (this._e) this._w._TUNORA_EngineStop(this._e);
    this._started = false;
  }

  /** The next frames as interleaved 16-bit stereo; shorter, then empty, at the end. */
  render(frames) {
    const out = new Int16Array(2 * frames);
    return out.subarray(0, 2 * this.renderInto(out));
  }
  /** The same as floats, 1.0 full scale (the 16-bit render x 1/32768 before its clip). */
  renderFloat(frames) {
    const out = new Float32Array(2 * frames);
    return out.subarray(0, 2 * this.renderFloatInto(out));
  }
  /** render into an Int16Array of 2 x frames values; returns the frames written. */
  renderInto(out) {
    const frames = out.length >> 1, at = this._m._pcmBuffer(frames);
    const n = this._started ? this._w._TUNORA_EngineRender(this._e, at, frames) : 0;
    out.set(this._w.HEAP16.subarray(at >> 1, (at >> 1) + 2 * n));
    return n;
  }
  /** renderFloat into a Float32Array of 2 x frames values; returns the frames written. */
  renderFloatInto(out) {
    const frames = out.length >> 1, at = this._m._pcmBuffer(frames);
    const n = this._started ? this._w._TUNORA_EngineRenderFloat(this._e, at, frames) : 0;
    out.set(this._w.HEAPF32.subarray(at >> 2, (at >> 2) + 2 * n));
    return n;
  }

  /** Moves the render to ms milliseconds from the top; false at or past the end. */
  seek(ms) { return this.seekFrame(Math.floor(ms * this._m.sampleRate / 1000)); }
  /** Moves the render to a frame from the top; false at or past the end. */
  seekFrame(frame) { return this._started && this._w._mw_seek(this._e, frame) !== 0; }

  /** Where the render stands: { order, row, tempo, bpm, ms, frames, laps, ended }, or null. */
  position() {
    const w = this._w, at = this._m._doubles;
    if (!this._started || !w._mw_position(this._e, at)) return null;
    const d = w.HEAPF64.subarray(at >> 3, (at >> 3) + POSITION_FIELDS);
    return { order: d[0], row: d[1], tempo: d[2], bpm: d[3], ms: d[4], frames: d[5],
      laps: d[6], ended: d[7] !== 0 };
  }

  /** Levels of the last block: { peakLeft, peakRight (0 .. 32767), channels (0 .. 255 each) }, or null. */
  levels() {
    const w = this._w, at = this._m._ints;
    if (!this._started || !w._mw_levels(this._e, at)) return null;
    const d = w.HEAP32.subarray(at >> 2, (at >> 2) + LEVEL_FIELDS);
    return { peakLeft: d[0], peakRight: d[1], channels: Uint8Array.from(d.subarray(2, 2 + this.channels)) };
  }

  /** The first frame of each order position as playback from the top first
   * reaches it (one entry per order; -1 for one never reached), for moving
   * by order. Walks the song without output, as length does. */
  orderStarts() {
    const w = this._w, at = w._malloc(8 * 256);
    if (!at) throw new MireloError(RESULT.MEMORY, TEXT(w, RESULT.MEMORY));
    const ok = w._mw_order_starts(this._h, this._m.sampleRate, at);
    const starts = Array.from(w.HEAPF64.subarray(at >> 3, (at >> 3) + this.orders.length));
    w._free(at);
    this._check(ok);
    return starts;
  }

  /** A pattern's rows and cells: cells holds rows x channels x 5 bytes (note 0 none,
   * 1..96, 255 key off; instrument; volume column; effect; parameter). */
  pattern(index) {
    const w = this._w, rows = w._mw_pattern_rows(this._h, index | 0);
    const at = w._mw_pattern_cells(this._h, index | 0), size = rows * this.channels * 5;
    return { rows, cells: at ? w.HEAPU8.slice(at, at + size) : new Uint8Array(size) };
  }

  /** Releases the song and its engine; neither can be used afterwards. */
  free() {
    if (this._e) this._w._VOXLER_FreeEngine(this._e);
    if (this._h) this._w._TUNORA_FreeSong(this._h);
    this._e = 0;
    this._h = 0;
    this._started = false;
  }

  _engine() {
    if (!this._e) {
      this._e = this._w._VOXLER_CreateEngine(this._m.sampleRate);
      if (!this._e) throw new MireloError(RESULT.MEMORY, TEXT(this._w, RESULT.MEMORY));
    }
    return this._e;
  }

  // A setting of the song (for its next start, its length and walks) and,
  // while its engine renders it, of that rendering too.
  _set(onSong, onEngine) {
    this._check(onSong(this._w));
    if (this._started) this._engineCheck(onEngine(this._w, this._e));
  }

  _check(ok) { if (!ok) this._m._fail(); }
  _engineCheck(ok) { if (!ok) this._m._fail(this._e); }
}
