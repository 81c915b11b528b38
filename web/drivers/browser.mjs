// Debian's Chromium and Firefox ESR under puppeteer-core (which downloads no browser), for the
// page's tests, its screenshot and its benchmark, and WebKitGTK's MiniBrowser through its
// WebDriver (webkit.mjs) for the tests. The machine has no network: the browsers are kept
// from reaching for one.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { launchWebKit, miniBrowserPath } from './webkit.mjs';

export const kBrowsers = {
  chromium: '/usr/bin/chromium',
  firefox: '/usr/bin/firefox-esr',
  webkit: miniBrowserPath(),
};

// A browser with a fresh profile, saving downloads into `downloads` without asking; its pages
// in the colour scheme `scheme` names ('light' or 'dark', as a player's system would ask for
// it; light by default).
export async function launch(name, downloads, { scheme = 'light' } = {}) {
  if (!['light', 'dark'].includes(scheme)) throw new Error(`no colour scheme "${scheme}"`);
  const profile = mkdtempSync(join(tmpdir(), `gr-music-${name}-`));
  let browser;
  if (name === 'webkit') {
    const webkit = await launchWebKit(profile, downloads, { dark: scheme === 'dark' });
    return {
      browser: webkit.browser,
      close: async () => {
        await webkit.close();
        // The browser's last processes may still be leaving their caches.
        rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      },
    };
  }
  if (name === 'chromium') {
    const args = ['--disable-background-networking', '--disable-component-update',
                  '--disable-sync', '--no-first-run', '--no-default-browser-check'];
    // Chromium's sandbox refuses to run as root.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    // The system's dark mode, which the pages' prefers-color-scheme follows.
    if (scheme === 'dark') args.push('--force-dark-mode');
    browser = await puppeteer.launch({
      browser: 'chrome', executablePath: kBrowsers.chromium, headless: true, args,
      userDataDir: profile,
    });
    if (downloads) {
      const session = await browser.target().createCDPSession();
      await session.send('Browser.setDownloadBehavior',
                         { behavior: 'allow', downloadPath: downloads });
    }
  } else {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: kBrowsers.firefox, headless: true,
      userDataDir: profile,
      extraPrefsFirefox: {
        'browser.download.dir': downloads || profile,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.download.start_downloads_in_tmp_dir': false,
        'browser.download.alwaysOpenPanel': false,
        'browser.download.manager.showWhenStarting': false,
        'network.captive-portal-service.enabled': false,
        'app.update.enabled': false,
        // The pages' prefers-color-scheme: 0 dark, 1 light, whatever the system says.
        'layout.css.prefers-color-scheme.content-override': scheme === 'dark' ? 0 : 1,
      },
    });
  }
  const close = async () => {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}
