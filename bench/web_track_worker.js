// The benchmark's build of the page's worker: its own jobs, served as the page's are, but a
// track encoded with a clock on each stage of the worker's track loop (worker.js
// kTrackStages), whose totals follow the track's last step in a message of their own.
import { encodeTrack, handle, kTrackStages, serve } from '../web/worker.js';
import { benchMessage, kBenchMessages } from './web_track_words.js';

function startClock() {
  const clock = { total: 0, messages: 0, bytes: 0, readCalls: 0 };
  for (const stage of Object.values(kTrackStages)) clock[stage] = 0;
  const started = performance.now();
  let last = started;
  return {
    lap(stage, bytes = 0) {
      const now = performance.now();
      clock[stage] += now - last;
      last = now;
      clock.bytes += bytes;
      if (stage === kTrackStages.reads) clock.readCalls++;
      if (stage === kTrackStages.posting) clock.messages++;
    },
    totals() {
      clock.total = performance.now() - started;
      return clock;
    },
  };
}

serve(async (job) => {
  if (job.type !== kBenchMessages.track.type) return handle(job);
  const clock = startClock();
  await encodeTrack(job.format, job.number, clock);
  postMessage(benchMessage(kBenchMessages.benchTrack.type,
                           { number: job.number, clock: clock.totals() }));
});
