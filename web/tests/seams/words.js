// The words of the seams' builds (failing_worker.js) besides the page's: what the test adds to
// the page's track jobs (page_instrument.js) and what it says to the workers, in the page's
// message table extended (messages.js). The seams build them with seamMessage(), which checks
// them as message() checks the page's.
import { extendMessages, kMessages, messageFor } from '../../messages.js';

export const kSeamMessages = extendMessages(kMessages, {
  // The track job as the test marks it: it throws (grFails), at once or once the release came
  // (grLate), or throws from within the encode after posting grBreakAfter of its steps (0: it
  // does not break).
  track: { fields: ['grFails', 'grLate', 'grBreakAfter'] },
  // The failing jobs held back may go on now.
  grRelease: { from: 'page', fields: [] },
});

export const seamMessage = messageFor(kSeamMessages);
