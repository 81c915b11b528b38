// What the page's workers are made of, inlined into the page by its build (assemble.mjs): the
// module's script, the worker's script, run as one script after it, and the module's wasm.
const text = (id) => document.getElementById(id).textContent;

export const moduleScript = () => text('gr-module');
export const workerScript = () => moduleScript() + '\n' + text('gr-worker');
export const moduleWasm = () => Uint8Array.from(atob(text('gr-wasm')), (c) => c.charCodeAt(0));
