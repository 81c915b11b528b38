// The benchmark's code in the page (web_page.mjs evaluates its bundle there): the integrity
// test's own code on the whole picked file, already in memory, in a worker of the page's.
import { kMessages, message } from '../web/messages.js';
import { nextMessage } from '../web/pool.js';

window.grBenchDigest = (worker) => {
  const digested = nextMessage(worker, kMessages.digested.type);
  const file = document.getElementById('music').files[0];
  worker.postMessage(message(kMessages.digestMemory.type, { file }));
  return digested;
};
