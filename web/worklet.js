// worklet.js - the player page's audio: the song renders here, in the audio
// thread, a render quantum at a time, straight into the output (the float
// render, 1.0 full scale). The page sends commands through the port; this
// sends back where the song stands and its levels about 30 times a second,
// and an FNV-1a hash of the float PCM it played since the last start or
// seek, with that start's frame, so that what was heard can be compared
// with the native player's output.
import { createMirelo } from './mirelo.js';

// Frames between two reports to the page.
const REPORT_FRAMES = Math.round(sampleRate / 30);

class MireloProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.mirelo = null;
    this.song = null;
    this.playing = false;
    this.gain = 0;  // millibel, kept from song to song
    this.pcm = new Float32Array(2 * 128);
    this.sinceReport = 0;
    this.port.onmessage = (e) => this.command(e.data).catch((error) =>
      this.port.postMessage({ type: 'error', message: String(error.message ?? error) }));
  }

  async command(c) {
    switch (c.type) {
      case 'init':
        this.mirelo = await createMirelo({ sampleRate, wasmBinary: c.wasm });
        this.port.postMessage({ type: 'ready', sampleRate, version: this.mirelo.version });
        return;
      case 'load':
        this.song?.free();
        this.song = null;
        this.playing = false;
        this.song = this.mirelo.load(c.bytes, { mode: c.mode, repeat: 0, interpolation: c.interpolation });
        c.muted.forEach((m, channel) => m && this.song.mute(channel));
        this.song.setGain(this.gain);
        this.song.start();
        this.song.levels();  // the blocks from here on are metered
        this.restartHash(0);
        this.report();
        return;
      case 'play': this.playing = this.song !== null; break;
      case 'pause': this.playing = false; break;
      case 'mute': this.song?.mute(c.channel, c.muted); break;
      case 'gain':
        this.gain = c.millibel;
        this.song?.setGain(c.millibel);
        break;
      case 'mode':
        // A mode applies from the next tick and an interpolation from the
        // next block; the song starts again where it stood, played as asked
        // from there, so that what plays is one render of the new settings.
        if (this.song) {
          const at = this.song.position()?.frames ?? 0;
          this.song.mode = c.mode;
          this.song.interpolation = c.interpolation;
          this.song.start();
          this.seek(at);
        }
        break;
      case 'seek': if (this.song) this.seek(c.frame); break;
      default: return;
    }
    this.report();
  }

  // The top is a new start (also after the song ended); elsewhere a seek.
  seek(frame) {
    const to = Math.max(0, Math.floor(frame));
    if (to === 0) {
      this.song.start();
      this.song.levels();
      this.restartHash(0);
    } else if (this.song.seekFrame(to)) {
      this.restartHash(this.song.position().frames);
    }
  }

  restartHash(frame) {
    this.hash = 0x811c9dc5;
    this.hashStart = frame;
    this.hashFrames = 0;
  }

  // FNV-1a over the little-endian bytes of the floats, as a raw f32 file holds them.
  addToHash(values) {
    const bytes = new Uint8Array(values.buffer, values.byteOffset, values.byteLength);
    let h = this.hash;
    for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
    this.hash = h;
  }

  report() {
    this.sinceReport = 0;
    const position = this.song?.position() ?? null;
    const levels = this.song?.levels() ?? null;
    this.port.postMessage({
      type: 'position', playing: this.playing, position, levels,
      pcm: { hash: this.hash, start: this.hashStart, frames: this.hashFrames },
    });
  }

  process(inputs, outputs) {
    const [left, right] = outputs[0];
    if (!this.playing) return true;
    const frames = left.length;
    if (this.pcm.length < 2 * frames) this.pcm = new Float32Array(2 * frames);
    const pcm = this.pcm.subarray(0, 2 * frames);
    const n = this.song.renderFloatInto(pcm);
    for (let i = 0; i < n; i++) {
      left[i] = pcm[2 * i];
      right[i] = pcm[2 * i + 1];
    }
    this.addToHash(pcm.subarray(0, 2 * n));
    this.hashFrames += n;
    this.sinceReport += n;
    if (n < frames) {
      this.playing = false;  // the end: silence after it
      this.report();
      this.port.postMessage({ type: 'ended' });
    } else if (this.sinceReport >= REPORT_FRAMES) {
      this.report();
    }
    return true;
  }
}

registerProcessor('mirelo', MireloProcessor);
