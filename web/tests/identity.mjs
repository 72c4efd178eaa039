// identity.mjs - the WebAssembly build against the native player, bit for
// bit: every module of the corpus and the demo song, in both modes, as
// 16-bit and as float PCM, for one lap (the player's default; songs capped
// at five minutes), each mode with its default interpolation, then a start
// halfway in with channel 1 muted at another rate and interpolation; and
// the package's metadata and length against `mirelo --info --json`.
//
// node identity.mjs PACKAGE_DIR PLAYER DEMO_SONG CORPUS_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, player, demoSong, corpusDir] = process.argv.slice(2);
// The native build these compare with comes first (make test-release).
for (const f of [player, demoSong]) {
  if (!existsSync(f)) {
    console.error(`${f} is missing: build the native tree first (make test-release), or point MIRELO_NATIVE_DIR at one`);
    process.exit(1);
  }
}
const { createMirelo } = await import(pathToFileURL(join(packageDir, 'mirelo.js')).href);

const CAP_SECONDS = 300;
const modules = [demoSong];
const corpus = existsSync(corpusDir)
  ? readdirSync(corpusDir).filter((f) => f.toLowerCase().endsWith('.xm')).sort()
  : [];
modules.push(...corpus.map((f) => join(corpusDir, f)));

// The player's defaults: the package's are the same (sinc in the tracker
// mode, linear in the designed one).
function native(file, args) {
  return execFileSync(player, ['--render', '-', ...args, file],
    { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'pipe'] });
}

// The song rendered through the package to its end or `frames`, as the
// bytes the player writes: s16 or f32 little-endian (as this machine holds them).
function rendered(song, wantFloat, frames) {
  const chunks = [];
  const block = wantFloat ? new Float32Array(2 * 4096) : new Int16Array(2 * 4096);
  for (let done = 0; done < frames;) {
    const want = Math.min(4096, frames - done);
    const view = block.subarray(0, 2 * want);
    const n = wantFloat ? song.renderFloatInto(view) : song.renderInto(view);
    if (n === 0) break;
    chunks.push(Buffer.from(block.slice(0, 2 * n).buffer));
    done += n;
  }
  return Buffer.concat(chunks);
}

// Where two renders part, for the failure message.
function firstDifference(a, b, width) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return `frame ${Math.floor(i / (2 * width))}`;
  return `length ${a.length} bytes against ${b.length}`;
}

function same(got, want, what, width) {
  assert.ok(got.length > 0, `${what}: nothing rendered`);
  assert.ok(got.equals(want), `${what}: differs from native at ${firstDifference(got, want, width)}`);
}

const engines = new Map();
async function engine(rate) {
  if (!engines.has(rate)) engines.set(rate, await createMirelo({ sampleRate: rate }));
  return engines.get(rate);
}

if (corpus.length === 0) {
  test('corpus modules', { skip: `no corpus at ${corpusDir}: the demo song only` }, () => {});
}

for (const file of modules) {
  test(file, async (t) => {
    const bytes = readFileSync(file);
    const m = await engine(44100);
    for (const mode of ['designed', 'tracker']) {
      await t.test(`${mode}: metadata and length as --info`, () => {
        const info = JSON.parse(execFileSync(player, ['--info', '--json', '--mode', mode, file]));
        const song = m.load(bytes, { mode });
        assert.deepEqual({
          title: song.title, tracker: song.tracker, channels: song.channels,
          patterns: song.patterns, orders: song.orders.length, restart: song.restart,
          tempo: song.tempo, bpm: song.bpm, linear: song.linear,
          length_ms: song.length.ms, length_frames: song.length.frames,
          instruments: song.instruments,
        }, {
          title: info.title, tracker: info.tracker, channels: info.channels,
          patterns: info.patterns, orders: info.orders, restart: info.restart,
          tempo: info.tempo, bpm: info.bpm, linear: info.frequency === 'linear',
          length_ms: info.length_ms, length_frames: info.length_frames,
          instruments: info.instruments.map((i) => ({ name: i.name, samples: i.samples.map((s) => s.name) })),
        });
        song.free();
      });
      for (const format of ['s16', 'f32']) {
        await t.test(`${mode}, ${format}: one lap`, () => {
          const want = native(file, ['--mode', mode, '--format', format, '--seconds', `${CAP_SECONDS}`]);
          const song = m.load(bytes, { mode });
          song.start();
          const got = rendered(song, format === 'f32', CAP_SECONDS * 44100);
          song.free();
          same(got, want, `${mode} ${format}`, format === 'f32' ? 4 : 2);
        });
      }
    }
    await t.test('tracker, cubic, s16 at 48000 Hz: from halfway, channel 1 muted', async () => {
      const m48 = await engine(48000);
      const song = m48.load(bytes, { interpolation: 'cubic' });
      const start = Math.floor(song.length.ms / 2000);
      const want = native(file, ['-r', '48000', '--interpolation', 'cubic', '--start', `${start}`,
        '--mute', '1', '--seconds', '4']);
      song.mute(0);
      song.start();
      assert.ok(song.seek(start * 1000), `seek to ${start} s`);
      const got = rendered(song, false, 4 * 48000);
      song.free();
      same(got, want, 'start and mute', 2);
    });
  });
}
