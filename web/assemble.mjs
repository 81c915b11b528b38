// Puts the page together as one file: the module's script and wasm, the worker's script, the
// page's script (each bundled from its modules, bundle.mjs) and styles inlined, and a
// Content-Security-Policy that admits exactly those.
//   node web/assemble.mjs MODULE_JS MODULE_WASM VERSION OUT_HTML [TITLE=LICENSE_FILE]...
// Each license file is shown on the page under its title, for the code built into the page.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundleModuleScript, bundleClassicScript } from './bundle.mjs';

const [moduleJs, moduleWasm, version, out, ...licenseArgs] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const read = (name) => readFileSync(join(here, name), 'utf8');

const style = read('page.css');
const script = await bundleModuleScript('web/page.js');
const moduleText = readFileSync(moduleJs, 'utf8');
const worker = await bundleClassicScript('web/worker_main.js');
for (const [name, text] of [['module', moduleText], ['worker', worker], ['script', script]]) {
  // An inline script ends at the first "</script", whatever quotes it stands in.
  if (/<\/script/i.test(text)) throw new Error(`the ${name} text holds "</script"`);
}
const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

// No source but the page's own inline parts and the URLs it makes: no request can leave it.
// The workers run from blob: URLs made of the page's own text; the module compiles the wasm
// inlined here; the players play the tracks the page made, from their blob: URLs; the icon is
// an empty data: URL, so that no browser asks the origin for one.
const policy = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  'worker-src blob:',
  `style-src ${hash(style)}`,
  'img-src data:',
  'media-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

const escapeHtml = (text) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const licenses = licenseArgs.map((arg) => {
  const at = arg.indexOf('=');
  const title = arg.slice(0, at);
  return `<h3>${escapeHtml(title)}</h3>\n<pre>${escapeHtml(readFileSync(arg.slice(at + 1), 'utf8'))}</pre>`;
}).join('\n');

const parts = {
  LICENSES: licenses,
  CSP: policy,
  VERSION: version,
  STYLE: style,
  WASM: readFileSync(moduleWasm).toString('base64'),
  MODULE: moduleText,
  WORKER: worker,
  SCRIPT: script,
};
const page = read('page.html').replace(/@([A-Z]+)@/g, (whole, key) => {
  if (!(key in parts)) throw new Error(`page.html names an unknown part ${whole}`);
  return parts[key];
});
writeFileSync(out, page);
