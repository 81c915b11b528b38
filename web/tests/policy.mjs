// Requests: what the page records of its errors and refused requests where the browser's
// driver reports neither (WebKit's), the policy it declares, and every way a page script can
// reach a server tried from inside it against a server that would answer.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';

// What an engine driven through WebDriver does not report of the page, recorded in it once it
// has loaded: its errors, and each request its policy refused, which the page tried.
export async function watchPageReports(page) {
  await page.evaluate(() => {
    window.grReports = [];
    addEventListener('error', (event) => window.grReports.push(`page error: ${event.message}`));
    addEventListener('unhandledrejection',
                     (event) => window.grReports.push(`page error: ${event.reason}`));
    document.addEventListener('securitypolicyviolation', (event) => window.grReports.push(
      `request refused by the policy: ${event.blockedURI} (${event.effectiveDirective})`));
  });
}

// Reports so far, with every resource the page loaded but itself, blob: and data: URLs.
export const pageReports = (page, url) => page.evaluate((own) => [
  ...window.grReports,
  ...performance.getEntriesByType('resource').map((entry) => entry.name)
    .filter((name) => name !== own && !/^(blob|data):/.test(name))
    .map((name) => `request: ${name}`),
], url);

// Forgets the reports so far: the requests a case tried on purpose.
export const forgetPageReports = (page) => page.evaluate(() => {
  window.grReports.length = 0;
  performance.clearResourceTimings();
});

// A server on 127.0.0.1 that would answer anything, counting every connection made to it;
// `reached` resolves at the first request it sees.
export async function trapServer() {
  const seen = [];
  let reachedNow;
  const reached = new Promise((resolve) => {
    reachedNow = resolve;
  });
  const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
  const server = createServer((request, response) => {
    seen.push(request.url);
    reachedNow();
    const headers = { 'access-control-allow-origin': '*', 'cache-control': 'no-store' };
    if (request.url.includes('events')) {
      response.writeHead(200, { ...headers, 'content-type': 'text/event-stream' });
      response.end('data: x\n\n');
    } else if (request.url.includes('image')) {
      response.writeHead(200, { ...headers, 'content-type': 'image/gif' }).end(gif);
    } else {
      response.writeHead(200, { ...headers, 'content-type': 'text/plain' }).end('x');
    }
  });
  let connections = 0;
  server.on('connection', () => connections++);
  server.on('upgrade', (request, socket) => {
    seen.push(request.url);
    reachedNow();
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    connections: () => connections,
    reached,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The policy the page declares lets it connect nowhere.
async function assertPolicyAdmitsNoConnection(page) {
  const policies = await page.$$eval('meta[http-equiv]', (metas) => metas
    .filter((m) => m.httpEquiv.toLowerCase() === 'content-security-policy')
    .map((m) => m.content));
  assert.equal(policies.length, 1, `the page declares ${policies.length} policies`);
  const directives = new Map();
  for (const directive of policies[0].split(';')) {
    const [name, ...sources] = directive.trim().split(/\s+/);
    if (name && !directives.has(name.toLowerCase())) directives.set(name.toLowerCase(), sources);
  }
  const connect = directives.get('connect-src') ?? directives.get('default-src');
  assert.deepEqual(connect, ["'none'"], `connect-src of the policy "${policies[0]}"`);
}

// Every way a page script can reach a server, tried on each target from the page and from a
// worker of its own: each is refused, as the attempt itself says or, for a beacon, which says
// nothing, as the browser's report of the refusal says. Every URL tried holds kProbe, for the
// browser's reports of each refusal to be told from other errors. Should an attempt reach the
// trap instead, the trap says so at once.
export const kProbe = '/gr-probe-';
async function assertRequestsRefused(page, trap, targets) {
  const tried = page.evaluate(async (bases) => {
    const reported = new Set();
    const waiting = new Map();
    document.addEventListener('securitypolicyviolation', ({ blockedURI }) => {
      reported.add(blockedURI);
      waiting.get(blockedURI)?.('refused');
    });
    const reportOf = (url) => new Promise((resolve) => {
      if (reported.has(url)) resolve('refused');
      else waiting.set(url, resolve);
    });
    const attempts = {
      fetch: (base) => fetch(base + '/gr-probe-fetch').then(() => 'answered', () => 'refused'),
      xhr: (base) => new Promise((resolve) => {
        const request = new XMLHttpRequest();
        request.onload = () => resolve('answered');
        request.onerror = () => resolve('refused');
        try {
          request.open('GET', base + '/gr-probe-xhr');
          request.send();
        } catch (error) {
          resolve('refused');
        }
      }),
      websocket: (base) => new Promise((resolve) => {
        try {
          const socket = new WebSocket(base.replace(/^http/, 'ws') + '/gr-probe-socket');
          socket.onopen = () => resolve('answered');
          socket.onerror = () => resolve('refused');
        } catch (error) {
          resolve('refused');
        }
      }),
      eventsource: (base) => new Promise((resolve) => {
        try {
          const source = new EventSource(base + '/gr-probe-events');
          source.onmessage = () => resolve('answered');
          source.onerror = () => {
            source.close();
            resolve('refused');
          };
        } catch (error) {
          resolve('refused');
        }
      }),
      image: (base) => new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve('answered');
        image.onerror = () => resolve('refused');
        image.src = base + '/gr-probe-image.gif';
      }),
      // The browser queues a beacon and never says whether it left: its report of the
      // refusal does.
      beacon: (base) => {
        const url = base + '/gr-probe-beacon';
        const report = reportOf(url);
        try {
          navigator.sendBeacon(url, 'x');
        } catch (error) {
          return 'refused';
        }
        return report;
      },
      worker: (base) => new Promise((resolve) => {
        const code = `fetch(${JSON.stringify(base + '/gr-probe-worker')})
          .then(() => postMessage('answered'), () => postMessage('refused'));`;
        const worker = new Worker(URL.createObjectURL(new Blob([code])));
        worker.onmessage = (event) => {
          worker.terminate();
          resolve(event.data);
        };
        worker.onerror = (event) => {
          event.preventDefault();
          resolve('refused');
        };
      }),
    };
    const outcomes = {};
    for (const base of bases) {
      for (const [name, attempt] of Object.entries(attempts)) {
        outcomes[`${name} ${base}`] = await attempt(base);
      }
    }
    return outcomes;
  }, targets);
  const outcomes = await Promise.race([tried, trap.reached.then(() => null)]);
  assert.ok(outcomes !== null, `the page reached the server: ${trap.seen.join(' ')}`);
  const refused = Object.fromEntries(Object.keys(outcomes).map((what) => [what, 'refused']));
  assert.deepEqual(outcomes, refused, 'requests from inside the page');
}

// The page reaches no server, whatever it is asked to reach, its own origin included, and its
// policy says so. The requests tried leave reports, which are forgotten.
export async function assertConnectsNowhere(page, context) {
  const trap = await context.trap();
  const own = context.origin === 'http' ? [new URL(context.url).origin] : [];
  await assertRequestsRefused(page, trap, [trap.base, ...own]);
  assert.equal(trap.connections(), 0, `the page reached the server: ${trap.seen.join(' ')}`);
  await context.forgetReports();
  await assertPolicyAdmitsNoConnection(page);
}
