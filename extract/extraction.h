// The extraction run: ten track files and the playlist, through one TrackWriter.
#pragma once

#include <cstdio>

#include "extract/track_writer.h"

struct ExtractionResult {
  // A track file or the playlist did not close cleanly, so its contents may be short.
  bool close_failed;
};

// Fatal errors end the process with -1 and leave the files written so far.
ExtractionResult run_extraction(FILE* music, OutputFormat format);

// Stream buffers well above the 4096-byte chunks, so the run costs one system
// call per buffer rather than per chunk.
// The buffer must outlive the stream, and the stream must not have been used yet.
struct StreamBuffer {
  char bytes[size_t{1} << 18];
};
void use_stream_buffer(FILE* stream, StreamBuffer& buffer);

// Closes the stream; false when it had a write error pending or the close failed.
bool close_output_stream(FILE* stream);
