// The extraction run: ten track files and the playlist, through one TrackWriter.
#pragma once

#include <cstdint>
#include <cstdio>

#include "extract/track_writer.h"

struct ExtractionResult {
  // A track file or the playlist did not close cleanly, so its contents may be short.
  bool close_failed;
};

// Fatal errors end the process with -1 and leave the files written so far.
ExtractionResult run_extraction(FILE* music, OutputFormat format);

// What the run shows on the console, shared with front ends that draw a console of their own.
constexpr const char* kTrackAnnouncement = "Writting file : \"%s\" ... ";  // %s: the file name
// The figure of a track's progress; the backspaces put the next one over it.
constexpr const char* kProgressFigure = "%3d %%\b\b\b\b\b";
constexpr const char* kTrackWritten = "OK!  \n";
constexpr const char* kPlaylistWritten = "Writting M3U playlist ... OK!\n";
// The figure once `remaining` of the track's `length` bytes are left to encode.
int progress_percent(uint32_t length, uint32_t remaining);

// A stream buffer well above the 4096-byte chunks, so the run costs one system
// call per buffer rather than per chunk. It must outlive its stream, and must be
// given to the stream before the stream is first used.
struct StreamBuffer {
  char bytes[size_t{1} << 18];
};
void use_stream_buffer(FILE* stream, StreamBuffer& buffer);

// Closes the stream; false when it had a write error pending or the close failed.
bool close_output_stream(FILE* stream);
