// The licenses section against the files it shows: GR_MUSIC's, the library sources' the page
// was built from, emscripten's and musl's.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { env } from './common.mjs';

// Each file built into the page, and the words its title must hold.
function licenseFiles() {
  const sources = env('GR_LIBRARY_SOURCES');
  const files = [{ path: join(env('GR_SOURCE_DIR'), 'LICENSE'), words: ['GR_MUSIC', 'LICENSE'] }];
  // The machine's own architecture's packages: with arm64 added for the Linux tarballs,
  // dpkg-query would answer once for each.
  const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
  for (const binary of ['libogg-dev', 'libvorbis-dev', 'libmp3lame-dev']) {
    const tree = execFileSync('dpkg-query', ['-W', '-f=${source:Package}-${source:Version}',
                                             `${binary}:${arch}`], { encoding: 'utf8' })
      .replace(/-\d+:/, '-');
    for (const name of ['COPYING', 'debian/copyright']) {
      files.push({ path: join(sources, tree, name), words: [tree, name] });
    }
  }
  files.push({
    path: join(env('GR_EMSCRIPTEN_ROOT'), 'system/lib/libc/musl/COPYRIGHT'),
    words: ['musl', 'COPYRIGHT'],
  });
  const emscripten = execFileSync('dpkg-query', ['-W', '-f=${Version}', 'emscripten'],
                                  { encoding: 'utf8' });
  files.push({ path: '/usr/share/doc/emscripten/copyright',
               words: ['emscripten', emscripten, 'copyright'] });
  return files;
}

// Under each title the section shows the whole file it names, as the file has it.
export async function assertLicenses(page) {
  const sections = await page.$$eval('#licenses h3', (titles) => titles.map((title) => {
    const text = title.nextElementSibling;
    return { title: title.textContent,
             text: text?.tagName === 'PRE' ? text.textContent : null,
             children: text?.children.length };
  }));
  const files = licenseFiles();
  assert.equal(sections.length, files.length,
               `license sections: ${sections.map((s) => s.title).join(' | ')}`);
  for (const { path, words } of files) {
    const titled = sections.filter((s) => words.every((word) => s.title.includes(word)));
    assert.equal(titled.length, 1, `license sections titled with ${words.join(', ')}`);
    const expected = readFileSync(path, 'utf8');
    const { title, text, children } = titled[0];
    assert.equal(children, 0, `"${title}": markup inside the text`);
    if (text !== expected) {
      let at = 0;
      while (at < expected.length && text?.[at] === expected[at]) at++;
      assert.fail(`"${title}" shows ${text?.length} characters of ${path}'s ` +
                  `${expected.length}, first differing at ${at}: ` +
                  `${JSON.stringify(text?.slice(at, at + 40))} for ` +
                  `${JSON.stringify(expected.slice(at, at + 40))}`);
    }
  }
}
