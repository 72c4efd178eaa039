// types.ts - the package used from TypeScript: tsc --strict checks these
// uses against mirelo.d.ts (ctest web_types), and that wrong ones are
// refused (each @ts-expect-error must meet an error).
import { createMirelo, defaultInterpolation, Mirelo, MireloError, MODE, RESULT, Song, WARNING } from 'mirelo';

export async function play(bytes: ArrayBuffer): Promise<number> {
  const mirelo: Mirelo = await createMirelo({ sampleRate: 48000 });
  let song: Song;
  try {
    song = mirelo.load(bytes, { mode: 'designed', repeat: 0 });
  } catch (e) {
    if (e instanceof MireloError && e.code === RESULT.NOT_XM) return -1;
    throw e;
  }
  const repaired: boolean = (song.warnings & WARNING.SAMPLES_CUT) !== 0 && song.loadMessage !== '';
  const names: string[] = song.instruments.map((i) => `${i.name}: ${i.samples.join(', ')}`);
  song.mode = song.mode === 'tracker' ? 'designed' : 'tracker';
  song.interpolation = defaultInterpolation(song.mode) === 'sinc' ? 'cubic' : 'nearest';
  // @ts-expect-error: interpolations are named
  song.interpolation = 'best';
  song.mute(0, true);
  song.start(song.orders.length > 1 ? 1 : 0);
  const pcm: Int16Array = song.render(1024);
  const floats: Float32Array = song.renderFloat(1024);
  const written: number = song.renderFloatInto(new Float32Array(2048)) + song.renderInto(new Int16Array(2048));
  const where = song.position();
  const frames: number = where ? where.frames + (where.ended ? 1 : 0) : 0;
  const levels = song.levels();
  const loud: number = levels ? levels.peakLeft + levels.channels[0] : 0;
  const cells: Uint8Array = song.pattern(song.orders[0]).cells;
  const starts: number[] = song.orderStarts();
  const moved: boolean = song.seek(1000) && song.seekFrame(song.length.frames - 1);
  song.setGain(-600);
  song.fade(0, 2000);
  song.setStereoSeparation(50);
  // @ts-expect-error: modes are named
  song.mode = MODE.tracker;
  // @ts-expect-error: the title is read only
  song.title = 'x';
  // @ts-expect-error: load takes bytes, not a name
  mirelo.load('tune.xm');
  song.free();
  return pcm.length + floats.length + written + frames + loud + cells.length + starts.length +
    names.length + Number(repaired) + Number(moved) + mirelo.sampleRate + mirelo.version.length;
}
