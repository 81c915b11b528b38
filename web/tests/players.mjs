// The files on offer as the browser plays and types them: a player per track that reads the
// track's length, each track's media type, and the addresses of files withdrawn. The lengths
// and media types are the page's module's own (module_facts.mjs).
import assert from 'node:assert/strict';
import { formatFacts, moduleFacts } from './module_facts.mjs';

// The players: each track has one on its own file, which reads the track's length, or a note
// where the browser says it cannot play the format.
export async function assertPlayers(page, format, trackNames) {
  // An encoded track's length is its player's estimate: within a tenth of a second (WebKit's
  // reads an Ogg track 448 samples short of its last page's granule position).
  const tolerance = format === 'wav' ? 0.01 : 0.1;
  const { spans } = await moduleFacts();
  const seconds = Object.fromEntries(trackNames.map((name, track) => [name, spans[track].seconds]));
  const players = await page.evaluate(async (type, lengths, within) => {
    const playable = document.createElement('audio').canPlayType(type) !== '';
    return Promise.all([...document.querySelectorAll('#files li')].map(async (li) => {
      const link = li.querySelector('a[download]');
      const audio = li.querySelector('audio');
      const entry = { name: link.getAttribute('download'), playable,
                      note: !!li.querySelector('.no-player'), audio: !!audio };
      if (!audio) return entry;
      Object.assign(entry, { controls: audio.controls, preload: audio.getAttribute('preload'),
                             same: audio.src === link.href });
      // Some players know the metadata before the length (WebKit's, of an MP3 without a
      // header that states it): the length is waited for, on a busy machine a while. WebKit's,
      // with ten players reading at once on a busy machine, may also state an Ogg file's
      // length from its first page and keep it: a length that stays wrong is read again.
      let patience = 1000;
      for (const started = Date.now(); Date.now() - started < 120000;) {
        const stated = audio.duration;
        if (audio.error || Math.abs(stated - lengths[entry.name]) <= within) break;
        const since = Date.now();
        while (Object.is(audio.duration, stated) && !audio.error &&
               Date.now() - since < patience) {
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        if (Object.is(audio.duration, stated) && audio.readyState >= 1) {
          entry.readAgain = (entry.readAgain || 0) + 1;
          audio.load();
          patience *= 2;
        }
      }
      entry.error = audio.error && audio.error.message;
      entry.duration = audio.duration;
      return entry;
    }));
  }, (await formatFacts(format)).mediaType, seconds, tolerance);
  for (const player of players) {
    const track = trackNames.indexOf(player.name);
    if (track < 0) {
      assert.ok(!player.audio && !player.note, `${player.name}: a player for the playlist`);
      continue;
    }
    if (!player.playable) {
      assert.ok(player.note && !player.audio, `${player.name}: ${JSON.stringify(player)}`);
      continue;
    }
    assert.ok(player.audio && player.controls && player.preload === 'metadata' && player.same,
              `${player.name}: ${JSON.stringify(player)}`);
    assert.ok(Math.abs(player.duration - seconds[player.name]) <= tolerance,
              `${player.name}: the player reads ${player.duration} s, not ` +
              `${seconds[player.name]} s (${JSON.stringify(player)})`);
  }
  assert.equal(players.filter((p) => trackNames.includes(p.name)).length, trackNames.length);
}

// Each track's Blob is typed with its format's media type as the module names it, which a
// folder or a player may go by: read through the folder writer, given a folder made in the
// page that keeps the Blobs. Where the browser plays the first track's bytes untyped, it plays
// that media type too: a type it does not know would leave the page with no player.
export async function assertMediaTypes(page, format, trackNames) {
  const { mediaType } = await formatFacts(format);
  const { types, playsUntyped, playsType } = await page.evaluate(async (type, first) => {
    const written = {};
    const folder = {
      getFileHandle: async (name) => ({
        createWritable: async () => ({
          write: async (blob) => {
            written[name] = blob;
          },
          close: async () => {},
        }),
      }),
    };
    await window.grMusic.saveInto(folder);
    const url = URL.createObjectURL(new Blob([written[first]]));
    const audio = document.createElement('audio');
    audio.preload = 'metadata';
    const read = await new Promise((resolve) => {
      audio.addEventListener('loadedmetadata', () => resolve(true));
      audio.addEventListener('error', () => resolve(false));
      audio.src = url;
    });
    audio.removeAttribute('src');
    URL.revokeObjectURL(url);
    return { types: Object.fromEntries(Object.entries(written).map(([n, b]) => [n, b.type])),
             playsUntyped: read, playsType: audio.canPlayType(type) !== '' };
  }, mediaType, trackNames[0]);
  for (const name of trackNames) assert.equal(types[name], mediaType, `${name}: type`);
  assert.ok(playsType || !playsUntyped,
            `the browser plays ${trackNames[0]} untyped, but not as "${mediaType}"`);
}

// The addresses of a run's files no longer serve them once they are withdrawn: a player given
// one fails, where one given a file on offer now reads it.
export async function assertLetGo(page, format, urls) {
  assert.ok(urls.length > 0, 'no address of the files withdrawn');
  const outcomes = await page.evaluate(async (type, old) => {
    if (document.createElement('audio').canPlayType(type) === '') return null;
    const load = (url) => new Promise((resolve) => {
      const audio = document.createElement('audio');
      audio.preload = 'metadata';
      audio.addEventListener('loadedmetadata', () => resolve('read'));
      audio.addEventListener('error', () => resolve('failed'));
      audio.src = url;
    });
    const now = document.querySelector('#files audio')?.src;
    return { now: now ? await load(now) : 'no player', old: await Promise.all(old.map(load)) };
  }, (await formatFacts(format)).mediaType, urls);
  if (outcomes === null) return;  // the browser plays no such file
  assert.deepEqual(outcomes, { now: 'read', old: urls.map(() => 'failed') },
                   `players given the files' addresses: ${urls.join(' ')}`);
}
