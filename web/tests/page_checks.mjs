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

// At a phone's size and a laptop's, then at the size it had again.
const kViewports = [{ width: 390, height: 844 }, { width: 1280, height: 800 }];
export async function assertAccessibleAtSizes(page, when) {
  const [width, height] = await page.evaluate(() => [innerWidth, innerHeight]);
  for (const viewport of kViewports) {
    await page.setViewport(viewport);
    await assertAccessible(page, `${when} at ${viewport.width}×${viewport.height}`);
  }
  await page.setViewport({ width, height });
}

// While a file is dragged over the page, which marks where it may be dropped.
export async function assertAccessibleDragging(page, when) {
  const drag = (type) => page.evaluate((t) => document.querySelector('main').dispatchEvent(
    new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() })), type);
  await drag('dragenter');
  try {
    assert.equal(await page.$eval('#choices', (e) => e.classList.contains('dragging')), true,
                 `${when}: no mark of a file dragged over the page`);
    await assertAccessible(page, `${when}, a file dragged over the page`);
  } finally {
    await drag('dragleave');
  }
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

// ---- The colour scheme ----------------------------------------------------------------------

// The colours of the page's scheme, as it stands on the page, each resolved in the page: its
// background and text, and those of what may be on show later.
const kSchemeColours = ['page', 'text', 'quiet', 'link', 'visited', 'focus', 'edge', 'drop-edge',
                        'drop-back', 'note-edge', 'note-back', 'console-back', 'console-text',
                        'console-edge', 'bar', 'bar-back', 'control-back', 'control-hover'];
// Text on what it stands on at 4.5:1, and the rest at 3:1: what axe-core measures is text alone,
// and only of what is on show.
const kTextPairs = [['text', 'page'], ['quiet', 'page'], ['link', 'page'], ['visited', 'page'],
                    ['text', 'drop-back'], ['quiet', 'drop-back'], ['text', 'note-back'],
                    ['console-text', 'console-back'], ['text', 'control-back'],
                    ['text', 'control-hover']];
const kEdgePairs = [['focus', 'page'], ['edge', 'page'], ['drop-edge', 'page'],
                    ['drop-edge', 'drop-back'], ['note-edge', 'page'], ['note-edge', 'note-back'],
                    ['bar', 'bar-back']];

const channels = (rgb) => {
  const match = /^rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)$/.exec(rgb);
  assert.ok(match, `a colour "${rgb}"`);
  assert.ok(match[4] === undefined || Number(match[4]) === 1, `a colour seen through: ${rgb}`);
  return match.slice(1, 4).map(Number);
};
const luminance = (rgb) => {
  const linear = channels(rgb).map((c) => c / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
};
const contrast = (a, b) => {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
};

// The page shows the scheme the browser was asked for ('light' or 'dark'): its background and
// text are those of the scheme, and its colours stand apart from what they stand on.
export async function assertScheme(page, scheme) {
  const seen = await page.evaluate((names) => {
    const probe = document.createElement('span');
    document.body.append(probe);
    const colours = {};
    for (const name of names) {
      probe.style.color = `var(--${name})`;
      colours[name] = getComputedStyle(probe).color;
    }
    probe.remove();
    return { colours, background: getComputedStyle(document.documentElement).backgroundColor,
             text: getComputedStyle(document.body).color,
             dark: matchMedia('(prefers-color-scheme: dark)').matches };
  }, kSchemeColours);
  assert.equal(seen.dark, scheme === 'dark', `the browser asks for the ${scheme} scheme`);
  const { colours } = seen;
  assert.equal(seen.background, colours.page, 'the page\'s background');
  assert.equal(seen.text, colours.text, 'the page\'s text');
  const [back, text] = [luminance(colours.page), luminance(colours.text)];
  assert.ok(scheme === 'dark' ? back < 0.05 && text > 0.6 : back > 0.85 && text < 0.05,
            `the ${scheme} scheme on a background of ${colours.page}, text ${colours.text}`);
  for (const [pairs, least] of [[kTextPairs, 4.5], [kEdgePairs, 3]]) {
    for (const [fore, back] of pairs) {
      const ratio = contrast(colours[fore], colours[back]);
      assert.ok(ratio >= least, `${scheme}: ${fore} ${colours[fore]} on ${back} ` +
                                `${colours[back]} at ${ratio.toFixed(2)}:1`);
    }
  }
  // The console panel stands apart from the page by its own background or its edge.
  const panel = Math.max(contrast(colours['console-back'], colours.page),
                         contrast(colours['console-edge'], colours.page));
  assert.ok(panel >= 3, `${scheme}: the console panel on the page at ${panel.toFixed(2)}:1`);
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

