// A screenshot of the finished page, for the README: headless Chromium opens the page from
// disk, extracts the given music file and takes the whole page once the run has ended.
//   node web/drivers/screenshot.mjs PAGE MUSIC_DAT OUT.png [FORMAT] [WIDTH]
import { pathToFileURL } from 'node:url';
import { launch } from './browser.mjs';

const [pagePath, music, out, format = 'ogg', width = '760'] = process.argv.slice(2);
if (!out) {
  console.error('usage: node web/drivers/screenshot.mjs PAGE MUSIC_DAT OUT.png [FORMAT] [WIDTH]');
  process.exit(2);
}
const { browser, close } = await launch('chromium');
try {
  const page = await browser.newPage();
  await page.setViewport({ width: Number(width), height: 900 });
  await page.goto(pathToFileURL(pagePath).href);
  await page.waitForSelector('html[data-ready="true"]');
  await (await page.$('#music')).uploadFile(music);
  await page.select('#format', format);
  await page.click('#extract');
  await page.waitForSelector('html[data-run="ended"]', { timeout: 10 * 60 * 1000 });
  await page.screenshot({ path: out, fullPage: true });
  console.log(out);
} finally {
  await close();
}
