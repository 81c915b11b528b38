// What is checked of the page at a moment: accessibility, the layout, the announcements, the
// rows as they grow, the note on a refused file.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { count, focused, isHidden, outcome, textOf } from './driving.mjs';

const sha1 = (bytes) => createHash('sha1').update(bytes).digest('hex');

// ---- Accessibility --------------------------------------------------------------------------

// axe-core finds no violation in the page as it stands. Its source is evaluated in the page,
// as the page's policy admits no script element.
export async function assertAccessible(page, when) {
  if (!(await page.evaluate(() => 'axe' in window))) {
    const axe = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
    await page.evaluate(readFileSync(axe, 'utf8'));
  }
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help} at ` +
                                        v.nodes.map((n) => n.target.join(' ')).join(', '));
  });
  assert.deepEqual(violations, [], `accessibility ${when}`);
}

// Each row's bar is named, for a screen reader, after its own track (the name axe-core
// computes; axe.min.js is in the page already).
export async function assertBarsNamed(page, trackNames) {
  const names = await page.evaluate(() => {
    window.axe.setup(document);
    try {
      return [...document.querySelectorAll('#tracks li progress')]
        .map((bar) => window.axe.commons.text.accessibleText(bar));
    } finally {
      window.axe.teardown();
    }
  });
  assert.equal(names.length, trackNames.length, 'bars');
  names.forEach((name, i) => {
    assert.ok(name.includes(trackNames[i]), `the bar of row ${i + 1} is named "${name}"`);
  });
}

// ---- The note on a refused file --------------------------------------------------------------

// The note on a refused file names it, its size as the page's reader would write it, the
// digest of its bytes and the one accepted, and calls a test build one.
export async function assertRefusedNote(page, context, file, bytes) {
  assert.equal(await outcome(page), 'refused', file);
  assert.equal(await isHidden(page, '#check-note'), false, `${file}: the note is hidden`);
  const note = await textOf(page, '#check-note');
  const words = [file, `${bytes.length.toLocaleString('en-US')} byte`, sha1(bytes),
                 context.digest, ...(context.reference ? ['reference'] : [])];
  for (const word of words) {
    assert.ok(note.includes(word), `the note on ${file} lacks "${word}": ${note}`);
  }
  assert.equal(await count(page, '#tracks li'), 0, `${file}: rows for a refused file`);
  assert.equal(await count(page, '#files li'), 0, file);
  assert.equal(await focused(page), 'extract', `${file}: focus at the end`);
}

// ---- The layout -----------------------------------------------------------------------------

// The box of the console's last line and of the first file's link lie in the viewport.
export async function assertEndInView(page) {
  const boxes = await page.evaluate(() => {
    const panel = document.getElementById('console');
    const text = [...panel.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).at(-1);
    const content = text.data.trimEnd();
    const range = document.createRange();
    range.setStart(text, content.lastIndexOf('\n') + 1);
    range.setEnd(text, content.length);
    const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    return {
      line: content.slice(content.lastIndexOf('\n') + 1),
      lineRects: [...range.getClientRects()].map(rect),
      panel: rect(panel.getBoundingClientRect()),
      link: rect(document.querySelector('#files li a').getBoundingClientRect()),
      view: { left: 0, top: 0, right: innerWidth, bottom: innerHeight },
    };
  });
  const inside = (r, outer) => r.left >= outer.left - 0.5 && r.top >= outer.top - 0.5 &&
                               r.right <= outer.right + 0.5 && r.bottom <= outer.bottom + 0.5;
  assert.ok(boxes.lineRects.length > 0, 'the console\'s last line has no box');
  for (const r of boxes.lineRects) {
    assert.ok(inside(r, boxes.view) && inside(r, boxes.panel),
              `the console's last line "${boxes.line}" at ${JSON.stringify(r)} is out of view ` +
              `(${JSON.stringify(boxes)})`);
  }
  assert.ok(inside(boxes.link, boxes.view),
            `the first file's link at ${JSON.stringify(boxes.link)} is out of view`);
}

// In each row the name, the bar and the figure do not overlap; the page is no wider than
// the viewport.
export async function assertRowsLaidOut(page) {
  const layout = await page.evaluate(() => ({
    rows: [...document.querySelectorAll('#tracks li')].map((li) => ['.name', 'progress',
      '.figure'].map((selector) => {
      const r = li.querySelector(selector).getBoundingClientRect();
      return { selector, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    })),
    width: document.documentElement.scrollWidth,
    view: innerWidth,
  }));
  assert.ok(layout.rows.length > 0, 'no rows');
  for (const [i, boxes] of layout.rows.entries()) {
    for (const [a, b] of [[0, 1], [1, 2], [0, 2]]) {
      const [p, q] = [boxes[a], boxes[b]];
      const overlap = Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 &&
                      Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
      assert.ok(!overlap, `row ${i + 1}: ${p.selector} and ${q.selector} overlap: ` +
                          JSON.stringify(boxes));
    }
  }
  assert.ok(layout.width <= layout.view, `the page is ${layout.width} px wide in ${layout.view}`);
}

// ---- The announcements ----------------------------------------------------------------------

// The announcements the page made, in order, from the moment this is called: each line a
// task adds to the region, or the text it leaves there in place of the last.
export async function watchAnnouncements(page) {
  await page.evaluate(() => {
    const region = document.getElementById('announce');
    const lines = () => (region.children.length > 0
      ? [...region.children].map((child) => child.textContent.trim())
      : [region.textContent.trim()]).filter((line) => line !== '');
    window.grAnnounced = [];
    let last = [];
    new MutationObserver(() => {
      const now = lines();
      const kept = last.length <= now.length && last.every((line, i) => line === now[i]);
      window.grAnnounced.push(...now.slice(kept ? last.length : 0));
      last = now;
    }).observe(region, { subtree: true, childList: true, characterData: true });
  });
}

export async function assertAnnounced(page, trackNames) {
  assert.equal(await page.$eval('#announce', (e) => e.getAttribute('aria-live')), 'polite');
  const said = await page.evaluate(() => window.grAnnounced.splice(0));
  assert.equal(said.length, trackNames.length, `announced: ${JSON.stringify(said)}`);
  said.forEach((text, i) => {
    assert.ok(text.includes(trackNames[i]) && text.includes(`${i + 1} of ${trackNames.length}`),
              `announcement ${i + 1}: "${text}"`);
  });
}

// ---- The rows: every change recorded in the page as it happens ----------------------------

// The rows as they stand are read by the same function (window.grRows).
export async function watchRows(page) {
  await page.evaluate(() => {
    const list = document.getElementById('tracks');
    const rows = () => [...list.querySelectorAll('li')].map((li) => ({
      track: li.dataset.track,
      name: li.querySelector('.name')?.textContent,
      figure: li.querySelector('.figure')?.textContent,
      value: li.querySelector('progress')?.value,
      max: li.querySelector('progress')?.max,
    }));
    window.grRows = rows;
    window.grRowLog = [];
    let last = '';
    new MutationObserver(() => {
      const now = rows();
      const text = JSON.stringify(now);
      if (text !== last) window.grRowLog.push(now);
      last = text;
    }).observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

// Each row names its own track, its figure and bar agree and only grow, and at the end every
// row reads 100 % with its bar full.
export async function assertRowsGrew(page, names) {
  const log = await page.evaluate(() => window.grRowLog);
  const final = await page.evaluate(() => window.grRows());
  const highest = names.map(() => -1);
  for (const [at, rows] of [...log, final].entries()) {
    if (rows.length === 0) continue;
    assert.equal(rows.length, names.length, `rows at change ${at}`);
    rows.forEach((row, i) => {
      const where = `row ${i + 1} at change ${at} (${JSON.stringify(row)})`;
      assert.equal(row.track, String(i + 1), where);
      assert.equal(row.name, names[i], where);
      const figure = /^(\d+) %$/.exec(row.figure);
      if (!figure) {
        assert.equal(row.figure, '', where);
        assert.equal(highest[i], -1, `${where}: the figure went blank`);
        assert.equal(row.value, 0, where);
        return;
      }
      const percent = Number(figure[1]);
      assert.ok(percent >= highest[i], `${where}: down from ${highest[i]} %`);
      assert.equal(row.value, percent, `${where}: the bar disagrees`);
      highest[i] = percent;
    });
  }
  assert.deepEqual(final.map((row) => [row.figure, row.value]),
                   names.map(() => ['100 %', final[0].max]), 'the rows at the end');
  assert.ok(final[0].max > 0);
}

