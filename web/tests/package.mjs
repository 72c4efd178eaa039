// package.mjs - the package's own calls under Node: refusals carry the
// library's result codes and messages, repaired loads their warnings, and
// the settings refuse what the library refuses.
//
// node package.mjs PACKAGE_DIR DEMO_SONG
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, demoSong] = process.argv.slice(2);
// The native build these compare with comes first (make test-release).
for (const f of [demoSong]) {
  if (!existsSync(f)) {
    console.error(`${f} is missing: build the native tree first (make test-release), or point MIRELO_NATIVE_DIR at one`);
    process.exit(1);
  }
}
const { createMirelo, MireloError, RESULT, WARNING } =
  await import(pathToFileURL(join(packageDir, 'mirelo.js')).href);
const demo = readFileSync(demoSong);
const mirelo = await createMirelo({ sampleRate: 44100 });

function refusal(bytes) {
  try {
    mirelo.load(bytes).free();
  } catch (e) {
    assert.ok(e instanceof MireloError, `${e}`);
    return e;
  }
  assert.fail('loaded');
}

test('refused loads say why, with the library\'s codes', () => {
  const mod = new Uint8Array(1084);
  mod.set(new TextEncoder().encode('M.K.'), 1080);
  const cases = [
    { what: 'no bytes', bytes: new Uint8Array(0), result: 'OPEN' },
    { what: 'zeros', bytes: new Uint8Array(64), result: 'NOT_XM', says: /Extended Module/ },
    { what: 'a MOD', bytes: mod, result: 'NOT_XM', says: /MOD/ },
    { what: 'the song header cut', bytes: demo.subarray(0, 70), result: 'TRUNCATED' },
  ];
  for (const c of cases) {
    const e = refusal(c.bytes);
    assert.equal(e.result, c.result, c.what);
    assert.equal(e.code, RESULT[c.result], c.what);
    assert.ok(e.message.length > 0, c.what);
    if (c.says) assert.match(e.message, c.says, c.what);
  }
});

test('a module cut in its sample data loads with the warning and its message', () => {
  const song = mirelo.load(demo.subarray(0, demo.length - 10));
  assert.equal(song.warnings, WARNING.SAMPLES_CUT);
  assert.match(song.loadMessage, /sample data/);
  song.free();
  const whole = mirelo.load(demo);
  assert.equal(whole.warnings, 0);
  assert.equal(whole.loadMessage, '');
  whole.free();
});

test('settings out of range are refused as ARGUMENT, and nothing changes', () => {
  const song = mirelo.load(demo);
  assert.throws(() => { song.mode = 'fast'; }, { result: 'ARGUMENT' });
  assert.equal(song.mode, 'tracker');
  assert.throws(() => song.mute(song.channels), { result: 'ARGUMENT' });
  assert.throws(() => { song.repeat = -2; }, { result: 'ARGUMENT' });
  assert.equal(song.repeat, 0);
  assert.equal(song.interpolation, 'sinc', 'the tracker mode\'s, as the player');
  assert.throws(() => { song.interpolation = 'best'; }, { result: 'ARGUMENT' });
  assert.equal(song.interpolation, 'sinc');
  const designed = mirelo.load(demo, { mode: 'designed' });
  assert.equal(designed.interpolation, 'linear', 'the designed mode\'s');
  designed.free();
  song.free();
});

test('position, seek and levels follow the render', () => {
  const song = mirelo.load(demo, { mode: 'designed', repeat: 0 });
  assert.equal(song.position(), null, 'before the start');
  song.start();
  song.levels();  // meters from here on
  song.render(44100);
  const p = song.position();
  assert.equal(p.frames, 44100);
  assert.equal(p.ms, 1000);
  assert.ok(song.levels().channels.some((v) => v > 0), 'some channel sounds');
  const end = song.length.frames;
  assert.equal(song.seekFrame(end), false, 'the end is past the song');
  assert.equal(song.position().frames, 44100, 'a refused seek moves nothing');
  assert.ok(song.seek(60000));
  assert.equal(song.position().frames, 60 * 44100);
  song.seekFrame(end - 10);
  assert.equal(song.render(100).length, 20, 'ten frames to the end');
  assert.equal(song.render(100).length, 0);
  assert.ok(song.position().ended);
  song.free();
});

function joined(parts) {
  const all = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (all.set(p, at), at + p.length), 0);
  return all;
}

// The whole float render of a song, pulled in blocks of `block` frames.
function whole(song, block) {
  const parts = [];
  for (let pcm; (pcm = song.renderFloat(block)).length;) parts.push(pcm);
  return joined(parts);
}

// Bit for bit: the floats' bytes.
const sameBits = (a, b) => Buffer.from(a.buffer, a.byteOffset, a.byteLength)
  .equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength));

test('songs on one instance render at once, each as it renders alone', () => {
  const setups = [
    { mode: 'tracker', gain: 0, mute: -1 },
    { mode: 'designed', gain: -600, mute: 0 },
    { mode: 'tracker', gain: 0, mute: 2 },
  ];
  const alone = setups.map((c) => {
    const song = mirelo.load(demo, { mode: c.mode });
    if (c.mute >= 0) song.mute(c.mute);
    song.setGain(c.gain);
    song.start();
    const pcm = whole(song, 4096);
    song.free();
    return pcm;
  });
  const songs = setups.map((c) => {
    const song = mirelo.load(demo, { mode: c.mode });
    if (c.mute >= 0) song.mute(c.mute);
    song.setGain(c.gain);
    song.start();
    return song;
  });
  // Interleaved, in blocks of different sizes per song.
  const got = songs.map(() => []);
  for (let live = songs.length; live > 0;) {
    live = 0;
    songs.forEach((song, i) => {
      const pcm = song.renderFloat(300 + 700 * i);
      if (pcm.length) live++;
      got[i].push(pcm);
    });
  }
  songs.forEach((song) => song.free());
  setups.forEach((c, i) => {
    const pcm = joined(got[i]);
    assert.equal(pcm.length, alone[i].length, `song ${i}: length`);
    assert.ok(sameBits(pcm, alone[i]), `song ${i}: samples`);
  });
  assert.ok(!sameBits(alone[0], alone[1]) && !sameBits(alone[0], alone[2]), 'the settings make the songs differ');
});
