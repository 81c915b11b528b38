// The page's scripts bundled from their ES modules by esbuild, unminified, so that what the
// page runs reads as its sources do. The page's script runs as a module; a worker's runs as a
// classic script after the module's own (which defines GrMusic), so its bundle is wrapped in a
// function of its own, strict as a module is. A test's or the benchmark's code for the page
// is a classic script too.
import { build } from 'esbuild';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Paths in the bundles' comments are the sources' own, from the repository's root, wherever
// it is checked out.
const kRoot = join(dirname(fileURLToPath(import.meta.url)), '..');

async function bundle(entry) {
  const result = await build({
    entryPoints: [entry],
    absWorkingDir: kRoot,
    bundle: true,
    format: 'esm',
    charset: 'utf8',
    minify: false,
    write: false,
    logLevel: 'silent',
  });
  return result.outputFiles[0].text;
}

// `entry` is a path from the repository's root, as web/page.js.
export const bundleModuleScript = (entry) => bundle(entry);
export const bundleClassicScript = async (entry) =>
  `(() => {\n'use strict';\n${await bundle(entry)}})();\n`;
