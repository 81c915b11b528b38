// The page's worker script: the jobs served as worker.js handles them.
import { handle, serve } from './worker.js';

serve(handle);
