// A test build of the page's worker: its own jobs, served as the page's are, but a track job
// the test marks (words.js) throws, at once or, with grLate, once the test's release came;
// and one it marks with grBreakAfter throws from within the track's encode, after posting that
// many of its steps.
import { handle, serve } from '../../worker.js';
import { kSeamMessages } from './words.js';

let release;
const released = new Promise((resolve) => {
  release = resolve;
});

async function handleForTest(job) {
  if (job.type === kSeamMessages.track.type && job.grFails) {
    if (job.grLate) await released;
    throw new Error('injected');
  }
  if (job.type !== kSeamMessages.track.type || !job.grBreakAfter) return handle(job);
  const post = self.postMessage;
  let posted = 0;
  self.postMessage = (message, transfer) => {
    post.call(self, message, transfer);
    if (message.type === kSeamMessages.steps.type && ++posted === job.grBreakAfter) {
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
self.onmessage = (event) => {
  if (event.data.type === kSeamMessages.grRelease.type) release();
  else jobs(event);
};
