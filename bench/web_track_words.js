// The message the benchmark's worker (web_track_worker.js) adds to the page's table: a track's
// clock, after its last step.
import { extendMessages, kMessages, messageFor } from '../web/messages.js';

export const kBenchMessages = extendMessages(kMessages, {
  benchTrack: { from: 'worker', fields: ['number', 'clock'] },
});

export const benchMessage = messageFor(kBenchMessages);
