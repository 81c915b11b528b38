// The message the benchmark's worker (web_track_worker.js) adds to the page's table.
export const kBenchTrack = 'bench-track';  // a track's clock, after its last step
