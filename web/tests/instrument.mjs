// What is installed in the page before it loads, as a case's setup asks (cases.mjs;
// seams/page_instrument.js says what it does), and the counts it keeps. Chromium and Firefox
// run it before the page's own scripts; WebKit, which runs no script of a test's before the
// page's, is given a copy of the page with it as its first script, ahead of the page's policy,
// which governs only what follows it.
import assert from 'node:assert/strict';

// The setup's options, its `workerEntry` built as the workers' script, then the
// instrumentation's code run with them, as one script. bundle.mjs is loaded only here: the
// table of cases is read without the npm packages.
async function scriptOf({ workerEntry, ...options }) {
  const { bundleClassicScript } = await import('../bundle.mjs');
  if (workerEntry) options.workerScript = await bundleClassicScript(workerEntry);
  const code = await bundleClassicScript('web/tests/seams/page_instrument.js');
  const script = `${code}grInstrument(${JSON.stringify(options)});\n`;
  // An inline script ends at the first "</script", whatever quotes it stands in.
  if (/<\/script/i.test(script)) throw new Error('the instrumentation holds "</script"');
  return script;
}

export async function instrumentPage(page, setup) {
  await page.evaluateOnNewDocument(await scriptOf(setup));
}

export async function instrumentedPageText(html, setup) {
  const script = await scriptOf(setup);
  return html.replace('<head>', () => `<head>\n<script>${script}</script>`);
}

// ---- What it counts -------------------------------------------------------------------------

export const workers = (page) => page.evaluate(() => ({ ...window.grWorkers }));

// After a run the page keeps at most the next run's first worker.
export async function assertWorkersEnded(page, what) {
  const { alive } = await workers(page);
  assert.ok(alive <= 1, `${what}: ${alive} workers still alive`);
}
