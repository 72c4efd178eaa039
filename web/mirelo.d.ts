// Type declarations of mirelo.js, the Mirelo XM replay library in WebAssembly.

export type ModeName = 'designed' | 'tracker';
export type InterpolationName = 'nearest' | 'linear' | 'cubic' | 'sinc';

/** Interpolations, as the library numbers them. */
export declare const INTERPOLATION: Readonly<{ nearest: 0; linear: 1; cubic: 2; sinc: 3 }>;
/** What a mode plays with unless told otherwise, as the mirelo player: sinc in
 * the tracker mode, linear (the designed mixer) in the designed one. */
export declare function defaultInterpolation(mode: ModeName): InterpolationName;

/** Playback modes, as the library numbers them. */
export declare const MODE: Readonly<{ designed: 0; tracker: 1 }>;

/** The library's result codes (TUNORA_RESULT). */
export declare const RESULT: Readonly<{
  OK: 0; OPEN: 1; NOT_XM: 2; UNSUPPORTED: 3; TRUNCATED: 4; MALFORMED: 5; MEMORY: 6;
  ARGUMENT: 7; STATE: 8; CALLBACK: 9;
}>;
export type ResultName = keyof typeof RESULT | 'UNKNOWN';

/** The library's load warnings (TUNORA_WARNING_*), bit flags. */
export declare const WARNING: Readonly<{
  SAMPLES_CUT: 0x1; PATTERNS_CUT: 0x2; INSTRUMENTS_MISSING: 0x4; CLAMPED: 0x8;
  SAMPLES_SKIPPED: 0x10; PATTERNS_MISSING: 0x20;
}>;

/** A refused call: the library's result code, its name and its message. */
export declare class MireloError extends Error {
  readonly name: 'MireloError';
  readonly code: number;
  readonly result: ResultName;
}

export interface CreateOptions {
  /** Output rate in Hz, 345 .. 768000; 44100 by default. */
  sampleRate?: number;
  /** The bytes of mirelo_wasm.wasm; fetched (or read from disk under Node) when absent. */
  wasmBinary?: ArrayBuffer | Uint8Array;
}

export interface LoadOptions {
  /** 'tracker' (default, as the mirelo player) or 'designed'. */
  mode?: ModeName;
  /** Laps after the first: -1 forever, 0 (default) none, n more. */
  repeat?: number;
  /** The mode's default (defaultInterpolation) when not given. */
  interpolation?: InterpolationName;
}

export interface Length {
  frames: number;
  ms: number;
  /** The lap was cut at 4 hours. */
  capped: boolean;
}

export interface Position {
  order: number;
  row: number;
  tempo: number;
  bpm: number;
  ms: number;
  frames: number;
  laps: number;
  ended: boolean;
}

export interface Levels {
  /** Stereo peaks of the mix, 0 .. 32767 (above when the clip cut). */
  peakLeft: number;
  peakRight: number;
  /** One estimate per music channel, 0 .. 255. */
  channels: Uint8Array;
}

export interface Instrument {
  name: string;
  samples: string[];
}

export interface Pattern {
  rows: number;
  /** rows x channels cells of 5 bytes: note (0 none, 1..96, 255 key off),
   * instrument, volume column, effect, parameter. */
  cells: Uint8Array;
}

/** Loads the WebAssembly module and sets its engine up at sampleRate. */
export declare function createMirelo(options?: CreateOptions): Promise<Mirelo>;

/** One WebAssembly instance; each song renders on an engine of its own. */
export declare class Mirelo {
  readonly sampleRate: number;
  /** The library's version, "major.minor.patch". */
  readonly version: string;
  /** Loads an XM module; throws MireloError when the library refuses it. */
  load(data: ArrayBuffer | ArrayBufferView, options?: LoadOptions): Song;
}

export declare class Song {
  readonly title: string;
  readonly tracker: string;
  /** The format version word, 0x0104 for FT2 files. */
  readonly formatVersion: number;
  readonly channels: number;
  /** Pattern number per order position. */
  readonly orders: number[];
  readonly restart: number;
  readonly patterns: number;
  readonly tempo: number;
  readonly bpm: number;
  readonly linear: boolean;
  readonly instruments: Instrument[];
  /** WARNING flags of the load, and the message of the weightiest ("" on a clean load). */
  readonly warnings: number;
  readonly loadMessage: string;

  mode: ModeName;
  repeat: number;
  interpolation: InterpolationName;
  /** One lap at the engine's rate. */
  readonly length: Length;

  mute(channel: number, muted?: boolean): void;
  /** Gain in millibel, -10000 .. 2400; 0 leaves the output bit exact. */
  setGain(millibel: number): void;
  /** Moves the gain to millibel over ms milliseconds as the song renders. */
  fade(millibel: number, ms: number): void;
  /** Stereo separation in percent, 0 .. 200; 100 leaves the output bit exact. */
  setStereoSeparation(percent: number): void;
  isMuted(channel: number): boolean;
  /** Starts rendering from the top, or from row 0 of an order position. */
  start(order?: number): void;
  stop(): void;
  /** Interleaved stereo; shorter than asked, then empty, at the song's end. */
  render(frames: number): Int16Array;
  renderFloat(frames: number): Float32Array;
  /** Fills out (2 x frames values); returns the frames written. */
  renderInto(out: Int16Array): number;
  renderFloatInto(out: Float32Array): number;
  /** False at or past the end; nothing changes then. */
  seek(ms: number): boolean;
  seekFrame(frame: number): boolean;
  /** Null when the song does not render. */
  position(): Position | null;
  levels(): Levels | null;
  /** First frame of each order position from the top; -1 for one never reached. */
  orderStarts(): number[];
  pattern(index: number): Pattern;
  free(): void;
}
