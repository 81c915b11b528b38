// What a test says to the workers of its seams' builds.
export const kReleaseWord = 'gr-release';  // the failing jobs held back may go on now
