#include "extract/track_table.h"

#include <cstdio>

TrackSpan track_span(int number) {
  TrackSpan span;
  span.number = static_cast<uint32_t>(number);
  span.begin = kTrackOffsets[number - 1];
  span.end = kTrackOffsets[number];
  span.length = span.end - span.begin;
  return span;
}

void track_title(int number, char (&title)[kTrackNameBytes]) {
  std::snprintf(title, sizeof title, "Track %d", number);
}

void track_number_text(int number, char (&text)[kTrackNameBytes]) {
  std::snprintf(text, sizeof text, "%d", number);
}

void track_file_name(const char* title, const char* extension, char (&name)[kTrackNameBytes]) {
  std::snprintf(name, sizeof name, "%s%s", title, extension);
}
