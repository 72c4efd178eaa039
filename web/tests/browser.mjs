// browser.mjs - the player page in headless Chromium, driven through its
// remote-debugging protocol as a user would use it: drop a file that is not
// XM on it (the library's refusal is shown), open a module through the file
// input, press play, let it play, pause with the space key, mute
// the channel that sounds, click the seek bar, and look at the page. Checks
// that the PCM the worklet played equals the native player's float render
// (from the top, after the seek with the mute, and in the designed mode),
// that the time advances,
// that the muted channel's meter falls silent, that the seek lands where
// the bar was clicked, that l and the right arrow move as the terminal
// player's keys do, and that the pattern view's canvas shows rows; keeps
// screenshots (desktop and phone width) in OUT_DIR. Prints the page's load
// time and the render speed in the browser, under Node and natively.
//
// node browser.mjs PACKAGE_DIR PLAYER MODULE OUT_DIR [CHROMIUM]
// Exits 77 (a skip for ctest) when there is no Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, player, modulePath, outDir, chromium] = process.argv.slice(2);
if (!chromium) {
  console.log('skipped: no chromium found (make test-deps installs Debian\'s chromium)');
  process.exit(77);
}
// The native build these compare with comes first (make test-release).
for (const f of [player, modulePath]) {
  if (!existsSync(f)) {
    console.error(`${f} is missing: build the native tree first (make test-release), or point MIRELO_NATIVE_DIR at one`);
    process.exit(1);
  }
}
// Debian's node-ws; Node 22 and later have WebSocket of their own.
const WebSocket = globalThis.WebSocket ?? createRequire(import.meta.url)('ws');
const { serve } = await import(pathToFileURL(join(packageDir, 'serve.mjs')).href);
const { createMirelo } = await import(pathToFileURL(join(packageDir, 'mirelo.js')).href);

const MODULE = resolve(modulePath);
const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
  if (!ok) failures.push(what);
}
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// FNV-1a over bytes, as the worklet hashes what it plays.
function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
  return h;
}

// ---- A small client of the DevTools protocol over one WebSocket ----

class Devtools {
  constructor(socket) {
    this.socket = socket;
    this.next = 0;
    this.pending = new Map();
    this.events = [];
    socket.onmessage = (e) => {
      const m = JSON.parse(String(e.data));
      if (m.id === undefined) {
        for (const listener of this.events) listener(m);
        return;
      }
      const call = this.pending.get(m.id);
      this.pending.delete(m.id);
      if (m.error) call.fail(new Error(`${call.method}: ${m.error.message}`));
      else call.done(m.result);
    };
  }

  static async connect(url) {
    const socket = new WebSocket(url);
    await new Promise((done, fail) => {
      socket.onopen = done;
      socket.onerror = () => fail(new Error(`cannot connect to ${url}`));
    });
    return new Devtools(socket);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = ++this.next;
    this.socket.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((done, fail) => this.pending.set(id, { done, fail, method }));
  }

  on(listener) { this.events.push(listener); }
  close() { this.socket.close(); }
}

// One page of the browser, its commands sent in its session.
class Page {
  constructor(devtools, sessionId) {
    this.devtools = devtools;
    this.sessionId = sessionId;
    this.errors = [];  // exceptions and console errors of the page
  }
  send(method, params) { return this.devtools.send(method, params, this.sessionId); }

  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  async waitFor(expression, what, timeoutMs = 20000) {
    const until = Date.now() + timeoutMs;
    // Right after a navigation the new document may not have a body yet:
    // an expression that throws is asked again, as one that is false.
    for (let last = '';;) {
      try {
        const value = await this.evaluate(expression);
        if (value) return value;
      } catch (e) {
        last = ` (${e.message})`;
      }
      if (Date.now() > until) {
        const status = await this.evaluate(`document.getElementById('status')?.textContent`);
        throw new Error(`timed out waiting for ${what}${last}; the page says "${status}"` +
          (this.errors.length ? `, errors: ${this.errors.join('; ')}` : ''));
      }
      await sleep(50);
    }
  }

  async click(selector, fraction = 0.5) {
    const at = await this.evaluate(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.x + r.width * ${fraction}, y: r.y + r.height / 2 };
    })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
    }
  }

  // Drags a file from outside the page and drops it on an element.
  async drop(selector, file) {
    const at = await this.evaluate(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    const data = { items: [], files: [file], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await this.send('Input.dispatchDragEvent', { type, x: at.x, y: at.y, data });
    }
  }

  async key(key, code, keyCode) {
    const text = key.length === 1 ? key : undefined;
    await this.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, text, windowsVirtualKeyCode: keyCode });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode });
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
    writeFileSync(file, Buffer.from(data, 'base64'));
  }
}

// ---- The browser ----

async function launch(profile) {
  const args = ['--headless=new', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'];
  // Chromium refuses to run as root with its sandbox; users are not root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // A process group of its own, so that all of its processes can be ended.
  const browser = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const url = await new Promise((done, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error(`chromium did not start:\n${text}`)), 30000);
    browser.stderr.on('data', (chunk) => {
      text += chunk;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        done(m[1]);
      }
    });
    browser.once('exit', (code) => fail(new Error(`chromium exited (${code}):\n${text}`)));
  });
  return { browser, url };
}

// ---- References ----

function nativeFloat(rate, extra) {
  return execFileSync(player, ['--render', '-', '--format', 'f32', '-r', String(rate), ...extra, MODULE],
    { maxBuffer: 1 << 30 });
}
function played(reference, pcm) {
  return fnv1a(reference.subarray(pcm.start * 8, (pcm.start + pcm.frames) * 8));
}

// The native player's whole float render at rate, written to /dev/null.
function nativeSpeed(rate, mode) {
  const start = performance.now();
  execFileSync(player, ['--render', '-', '--format', 'f32', '-r', String(rate), '--mode', mode, MODULE],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  return performance.now() - start;
}

async function nodeSpeed(rate, mode) {
  const mirelo = await createMirelo({ sampleRate: rate });
  const song = mirelo.load(readFileSync(MODULE), { mode });
  song.start();
  const start = performance.now();
  const block = new Float32Array(2 * 4096);
  let frames = 0;
  for (let n; (n = song.renderFloatInto(block)) > 0;) frames += n;
  return { frames, ms: performance.now() - start };
}

// The whole song rendered in a worker of the page, timed there.
const WORKER_SPEED = `(async (base64, mode) => {
  const source = \`import { createMirelo } from '\${location.origin}/mirelo.js';
    onmessage = async (e) => {
      const mirelo = await createMirelo({ sampleRate: e.data.rate });
      const song = mirelo.load(e.data.bytes, { mode: e.data.mode });
      song.start();
      const start = performance.now();
      const block = new Float32Array(2 * 4096);
      let frames = 0;
      for (let n; (n = song.renderFloatInto(block)) > 0;) frames += n;
      postMessage({ frames, ms: performance.now() - start });
    };\`;
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })), { type: 'module' });
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const result = await new Promise((done) => {
    worker.onmessage = (e) => done(e.data);
    worker.postMessage({ bytes, rate: 48000, mode });
  });
  worker.terminate();
  return result;
})`;

// ---- The run ----

async function run(page) {
  const errors = page.errors;
  page.devtools.on((m) => {
    if (m.sessionId !== page.sessionId) return;
    if (m.method === 'Runtime.exceptionThrown') errors.push(m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text);
    if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') errors.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
  });
  await page.send('Runtime.enable');
  await page.send('Page.enable');
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 900, deviceScaleFactor: 1, mobile: false });

  const server = await serve(packageDir, 0);
  const origin = `http://127.0.0.1:${server.address().port}`;
  try {
    const navigated = performance.now();
    await page.send('Page.navigate', { url: `${origin}/index.html` });
    await page.waitFor(`document.body.dataset.state === 'ready'`, 'the page to be ready');
    const loadMs = performance.now() - navigated;
    const readyMs = Number(await page.evaluate('document.body.dataset.readyMs'));
    console.log(`page load: ready to play in ${readyMs} ms after navigation started (${Math.round(loadMs)} ms as the test waited)`);

    // A file that is not XM, dropped on the page: the page says why, in the
    // library's words.
    const { root } = await page.send('DOM.getDocument');
    const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file' });
    const mod = new Uint8Array(1084);
    mod.set(Buffer.from('M.K.'), 1080);
    const refused = join(profile, 'refused.xm');
    writeFileSync(refused, mod);
    let why = '';
    try {
      (await createMirelo()).load(mod);
    } catch (e) {
      why = `refused.xm: ${e.message}`;
    }
    await page.drop('#open', refused);
    const said = await page.waitFor(`document.getElementById('message').textContent`, 'the refusal');
    check(why !== '' && said === why, `a MOD is refused with the library's message ("${said}")`);

    // The module, through the file input, as a user's choice is.
    await page.send('DOM.setFileInputFiles', { nodeId, files: [MODULE] });
    await page.waitFor(`document.body.dataset.state === 'loaded'`, 'the module to load');
    const info = JSON.parse(execFileSync(player, ['--info', '--json', MODULE]));
    const title = await page.evaluate(`document.getElementById('title').textContent`);
    check(title === info.title, `the title shown is the module's ("${title}")`);
    const rate = Number(await page.evaluate('document.body.dataset.rate'));

    // Play, from a click on the button, for three seconds.
    await page.click('#play');
    await page.waitFor(`document.body.dataset.state === 'playing'`, 'playing');
    const time0 = await page.evaluate(`document.getElementById('time').textContent`);
    await page.waitFor(`Number(document.getElementById('time').dataset.ms) >= 3000`, 'three seconds played', 30000);
    const time1 = await page.evaluate(`document.getElementById('time').textContent`);
    check(time0.startsWith('0:00') && time1.startsWith('0:03'), `the time advances: "${time0}", then "${time1}"`);

    // Pause with the space key; what was played is the native render's start.
    await page.key(' ', 'Space', 32);
    await page.waitFor(`document.body.dataset.state === 'paused'`, 'paused');
    await sleep(200);
    const first = await page.evaluate(`({ ...document.getElementById('pcm').dataset })`);
    const pcm1 = { hash: Number(first.hash), start: Number(first.start), frames: Number(first.frames) };
    const whole = nativeFloat(rate, []);
    check(pcm1.start === 0 && pcm1.frames >= 3 * rate, `${pcm1.frames} frames played from the top at ${rate} Hz`);
    check(played(whole, pcm1) === pcm1.hash,
      `the played PCM's hash ${pcm1.hash.toString(16)} is the native render's ${played(whole, pcm1).toString(16)}`);

    // Play on; the loudest channel, muted with its key (its button past
    // the tenth), falls silent on its meter.
    await page.key(' ', 'Space', 32);
    await page.waitFor(`document.body.dataset.state === 'playing'`, 'playing again');
    const levels = async (ms) => {
      const seen = [];
      for (const until = performance.now() + ms; performance.now() < until; await sleep(40)) {
        seen.push(await page.evaluate(`[...document.querySelectorAll('#channels button')].map((b) => Number(b.dataset.level))`));
      }
      return seen;
    };
    const before = await levels(1000);
    const peaks = before[0].map((_, c) => Math.max(...before.map((l) => l[c])));
    const loudest = peaks.reduce((best, v, c) => (v > peaks[best] ? c : best), 0);
    check(peaks[loudest] > 0, `channel ${loudest + 1} sounds (level up to ${peaks[loudest]})`);
    if (loudest < 10) await page.key(String((loudest + 1) % 10), `Digit${(loudest + 1) % 10}`, 48 + (loudest + 1) % 10);
    else await page.click(`#channels button:nth-child(${loudest + 1})`);
    await sleep(300);
    const after = await levels(1000);
    const pressed = await page.evaluate(`document.querySelectorAll('#channels button')[${loudest}].getAttribute('aria-pressed')`);
    check(pressed === 'true' && after.every((l) => l[loudest] === 0),
      `muted, channel ${loudest + 1} is silent (levels up to ${Math.max(...after.map((l) => l[loudest]))})`);

    // A click at 60 % of the seek bar: the song goes on from there, muted.
    const lengthMs = info.length_ms;
    await page.click('#seek', 0.6);
    await page.waitFor(`Number(document.getElementById('pcm').dataset.start) > 0`, 'the seek');
    await sleep(2000);
    await page.key(' ', 'Space', 32);
    await page.waitFor(`document.body.dataset.state === 'paused'`, 'paused after the seek');
    await sleep(200);
    const second = await page.evaluate(`({ ...document.getElementById('pcm').dataset })`);
    const pcm2 = { hash: Number(second.hash), start: Number(second.start), frames: Number(second.frames) };
    const landedMs = pcm2.start * 1000 / rate;
    check(Math.abs(landedMs - 0.6 * lengthMs) < 0.02 * lengthMs + 1000,
      `the seek lands at ${Math.round(landedMs)} ms, 60 % of ${lengthMs} ms`);
    const shownMs = Number(await page.evaluate(`document.getElementById('time').dataset.ms`));
    check(shownMs >= landedMs && shownMs < landedMs + 5000, `the time shown goes on from there (${shownMs} ms)`);
    const muted = nativeFloat(rate, ['--mute', String(loudest + 1)]);
    check(pcm2.frames >= rate && played(muted, pcm2) === pcm2.hash,
      `${pcm2.frames} frames after the seek, channel ${loudest + 1} muted, equal the native render's`);

    // The designed mode, chosen in its menu: the song goes on where it stood,
    // as the designed replay plays it there.
    await page.evaluate(`(() => {
      const mode = document.getElementById('mode');
      mode.value = 'designed';
      mode.dispatchEvent(new Event('change'));
    })()`);
    await page.waitFor(`Number(document.getElementById('pcm').dataset.start) !== ${pcm2.start}`, 'the mode to change');
    await page.key(' ', 'Space', 32);
    await page.waitFor(`Number(document.getElementById('pcm').dataset.frames) >= ${rate}`, 'a second in designed mode');
    await page.key(' ', 'Space', 32);
    await page.waitFor(`document.body.dataset.state === 'paused'`, 'paused in designed mode');
    await sleep(200);
    const third = await page.evaluate(`({ ...document.getElementById('pcm').dataset })`);
    const pcm3 = { hash: Number(third.hash), start: Number(third.start), frames: Number(third.frames) };
    const designed = nativeFloat(rate, ['--mode', 'designed', '--mute', String(loudest + 1)]);
    const interpolation = await page.evaluate(`document.getElementById('interpolation').value`);
    check(interpolation === 'linear', `the designed mode brings its interpolation (${interpolation}), as the player's`);
    check(Math.abs(pcm3.start - (pcm2.start + pcm2.frames)) < rate / 10 && played(designed, pcm3) === pcm3.hash,
      `${pcm3.frames} frames in designed mode from ${Math.round(pcm3.start * 1000 / rate)} ms equal the native designed render's`);

    // Paused, l moves ten seconds on, and the right arrow to where the next
    // order starts (as a walk from the top reaches it in this mode).
    const startOf = async () => Number(await page.evaluate(`document.getElementById('pcm').dataset.start`));
    const here = pcm3.start + pcm3.frames;
    await page.key('l', 'KeyL', 76);
    await page.waitFor(`Number(document.getElementById('pcm').dataset.start) !== ${pcm3.start}`, 'the l key');
    const tenOn = await startOf();
    check(tenOn === here + 10 * rate, `l: from frame ${here} to ${tenOn}, ten seconds on`);
    const reader = await createMirelo({ sampleRate: rate });
    const song = reader.load(readFileSync(MODULE), { mode: 'designed' });
    const starts = song.orderStarts();
    song.free();
    const next = starts.find((f) => f > tenOn);
    if (next !== undefined) {
      await page.key('ArrowRight', 'ArrowRight', 39);
      await page.waitFor(`Number(document.getElementById('pcm').dataset.start) !== ${tenOn}`, 'the right arrow');
      const moved = await startOf();
      check(moved === next, `right arrow: to frame ${moved}, the next order's start ${next}`);
    }

    // The pattern view shows rows: much of its canvas is not background.
    const ink = await page.evaluate(`(() => {
      const c = document.getElementById('pattern');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      const colours = new Set();
      for (let i = 0; i < d.length; i += 4) {
        if (Math.abs(d[i] - 12) + Math.abs(d[i + 1] - 13) + Math.abs(d[i + 2] - 18) > 60) lit++;
        colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
      }
      return { share: lit / (d.length / 4), colours: colours.size, width: c.width, height: c.height };
    })()`);
    check(ink.share > 0.02 && ink.colours > 8,
      `the pattern canvas (${ink.width}x${ink.height}) is drawn: ${(ink.share * 100).toFixed(1)} % lit, ${ink.colours} colours`);
    mkdirSync(outDir, { recursive: true });
    await page.screenshot(join(outDir, 'player.png'));

    // A phone's width: nothing wider than the screen but the view's own box.
    await page.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 2, mobile: true });
    await sleep(300);
    const wide = await page.evaluate('document.documentElement.scrollWidth');
    check(wide <= 390, `at 390 px the page is ${wide} px wide`);
    await page.screenshot(join(outDir, 'player-phone.png'));
    console.log(`screenshots: ${join(outDir, 'player.png')}, ${join(outDir, 'player-phone.png')}`);

    // Speeds: the whole song in a worker of the page, under Node, natively,
    // in each mode with its interpolation (sinc, linear).
    const base64 = JSON.stringify(readFileSync(MODULE).toString('base64'));
    const times = (frames, ms) => `${(frames / 48000 / (ms / 1000)).toFixed(0)}x real time`;
    for (const mode of ['tracker', 'designed']) {
      const browser = await page.evaluate(`${WORKER_SPEED}(${base64}, '${mode}')`);
      const node = await nodeSpeed(48000, mode);
      const nativeMs = nativeSpeed(48000, mode);
      console.log(`render speed at 48000 Hz, whole song, ${mode} mode: browser ${times(browser.frames, browser.ms)}` +
        ` (${browser.ms.toFixed(0)} ms), Node ${times(node.frames, node.ms)} (${node.ms.toFixed(0)} ms),` +
        ` native player process ${times(node.frames, nativeMs)} (${nativeMs.toFixed(0)} ms)`);
    }
    check(errors.length === 0, `no errors in the page${errors.length ? `: ${errors.join('; ')}` : ''}`);
  } finally {
    server.close();
  }
}

// Ends the browser's process group (its id is the browser's own) while
// the browser lives: once it has gone, the id may be another's.
function endGroup(browser) {
  if (browser.exitCode !== null || browser.signalCode !== null) return;
  try {
    process.kill(-browser.pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

const profile = mkdtempSync(join(tmpdir(), 'mirelo-chromium-'));
const { browser, url } = await launch(profile);
const guard = setTimeout(() => {
  console.log('FAILED: the browser test took more than two minutes');
  endGroup(browser);
  process.exit(1);
}, 120000);
let devtools;
try {
  devtools = await Devtools.connect(url);
  const { targetId } = await devtools.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
  await run(new Page(devtools, sessionId));
} catch (e) {
  failures.push(String(e.message ?? e));
  console.log(`FAILED: ${e.message ?? e}`);
} finally {
  clearTimeout(guard);
  // Closed through the protocol, all its processes end before the profile goes.
  const exited = new Promise((done) => (browser.exitCode !== null ? done() : browser.once('exit', done)));
  await Promise.race([devtools?.send('Browser.close'), sleep(5000)]).catch(() => {});
  devtools?.close();
  await Promise.race([exited, sleep(5000)]);
  // Whatever of it is left (a browser that did not close, its helpers)
  // ends before its profile is removed, which it would write again.
  endGroup(browser);
  await Promise.race([exited, sleep(5000)]);
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
console.log(failures.length ? `${failures.length} checks failed` : 'all checks passed');
process.exit(failures.length ? 1 : 0);
