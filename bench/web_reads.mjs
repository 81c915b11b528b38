// How fast a browser reads a picked file the way the page's integrity test does: pieces of a
// size, so many in flight, each read whole with Blob.arrayBuffer(), nothing done with them.
// Prints, per piece size, when the first piece came and when the last did, in ms: the floor
// under the page's integrity test, which cannot digest a byte before it is read.
//   node bench/web_reads.mjs BROWSER MUSIC_DAT [ROUNDS]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from '../web/drivers/browser.mjs';

const [browserName, music, roundsText = '3'] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), 'gr-music-reads-'));
const pagePath = join(dir, 'reads.html');
writeFileSync(pagePath, `<!doctype html><input type="file" id="f"><script>
window.readAll = async (pieceBytes, ahead, firstBytes) => {
  const file = document.getElementById('f').files[0];
  const started = performance.now();
  const reads = [];
  let at = 0;
  let size = firstBytes;
  let first = null;
  const more = () => {
    while (reads.length < ahead && at < file.size) {
      reads.push(file.slice(at, Math.min(at + size, file.size)).arrayBuffer());
      at += size;
      size = Math.min(size * 2, pieceBytes);
    }
  };
  more();
  while (reads.length > 0) {
    await reads.shift();
    if (first === null) first = performance.now() - started;
    more();
  }
  return [first, performance.now() - started];
};
</script>`);
const { browser, close } = await launch(browserName);
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(pagePath).href);
  await (await page.$('#f')).uploadFile(music);
  console.log('| pieces | in flight | first piece | first piece ms | last piece ms |');
  console.log('|---|---|---|---|---|');
  const MiB = 1 << 20;
  for (const [pieces, ahead, first] of [[8 * MiB, 4, 8 * MiB], [8 * MiB, 4, MiB], [MiB, 8, MiB],
                                        [16 * MiB, 2, 16 * MiB]]) {
    for (let round = 0; round < Number(roundsText); round++) {
      const [firstMs, lastMs] = await page.evaluate((p, a, f) => window.readAll(p, a, f),
                                                    pieces, ahead, first);
      console.log(`| ${pieces / MiB} MiB | ${ahead} | ${first / MiB} MiB | ` +
                  `${firstMs.toFixed(1)} | ${lastMs.toFixed(1)} |`);
    }
  }
} finally {
  await close();
  rmSync(dir, { recursive: true, force: true });
}
