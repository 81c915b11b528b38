// A test build of the page's worker: its own jobs, served as the page's are, but a track job
// the test marks (grFails) throws, at once or, with grLate, once the test's word
// (kReleaseWord) came; and one it marks with grBreakAfter throws from within the track's
// encode, after posting that many of its steps.
import { kMessages } from '../../messages.js';
import { handle, serve } from '../../worker.js';
import { kReleaseWord } from './words.js';

let release;
const released = new Promise((resolve) => {
  release = resolve;
});

async function handleForTest(job) {
  if (job.type === kMessages.track.type && job.grFails) {
    if (job.grLate) await released;
    throw new Error('injected');
  }
  if (job.type !== kMessages.track.type || !job.grBreakAfter) return handle(job);
  const post = self.postMessage;
  let posted = 0;
  self.postMessage = (message, transfer) => {
    post.call(self, message, transfer);
    if (message.type === kMessages.steps.type && ++posted === job.grBreakAfter) {
      throw new Error('injected midway');
    }
  };
  try {
    return await handle(job);
  } finally {
    self.postMessage = post;
  }
}

const jobs = serve(handleForTest);
self.onmessage = (event) => (event.data.type === kReleaseWord ? release() : jobs(event));
