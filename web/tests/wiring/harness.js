// The page's own script (web/page.js) on fake workers: world.js replaces the browser's Worker
// first, then page.js wires the page as it does in the built page.
import './world.js';
import '../../page.js';
