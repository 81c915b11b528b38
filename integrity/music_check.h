// The gate that proves music.dat is the file this build was made for.
#pragma once

#include <cstdio>

// What the console shows around the test.
constexpr const char* kMusicCheckPrompt = "Testing the integrity of the music file ... ";
constexpr const char* kMusicCheckPassed = "OK!  \n";
// What the console shows after the prompt, as printf formats whose %s is the file's path.
constexpr const char* kMusicOpenFailure = "ERROR: Error opening %s\n";
constexpr const char* kMusicReadFailure = "Failed!\nERROR: Error reading %s\n";

// Returns only when the whole file digests to kExpectedMusicDigest;
// otherwise prints why and ends the process with status -1.
void check_music_file(FILE* music, const char* path);

// The same test for a front end that goes on after a failure: digests the whole stream from
// its start and returns null when it is the accepted file, otherwise what the console shows
// after the prompt, as a printf format whose one %s, if any, is the file's path.
const char* test_music_file(FILE* music);

// The verdict of both: for a front end that digests the file itself, in pieces, the verdict on
// the digest that sha1_state holds once sha1_finish has run, or `read_failed` when a piece
// could not be read. Null when it is the accepted file, otherwise what the console shows after
// the prompt, as test_music_file returns it.
const char* music_verdict(bool read_failed);

// kExpectedMusicDigest as sha1sum prints it.
void accepted_digest_text(char (&text)[41]);
