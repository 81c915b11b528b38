// The gate that proves music.dat is the file this build was made for.
#pragma once

#include <cstdio>

// Returns only when the whole file digests to kExpectedMusicDigest;
// otherwise prints why and ends the process with status -1.
void check_music_file(FILE* music, const char* path);
