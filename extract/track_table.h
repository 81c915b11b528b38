// Where the ten pieces lie in music.dat, and the names and tag texts made from them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kTrackCount = 10;
constexpr size_t kChunkBytes = 4096;  // 1024 frames of 16-bit stereo
constexpr uint32_t kBytesPerFrame = 4;
constexpr uint32_t kFramesPerSecond = 22050;

// Track N is the byte range [kTrackOffsets[N-1], kTrackOffsets[N]).
constexpr uint32_t kTrackOffsets[kTrackCount + 1] = {
    0,        9838576,  23828720, 33274480,  43545200,  53122640,
    63134608, 76862256, 92508192, 101179808, 111809812,
};

struct TrackSpan {
  uint32_t number;  // 1 to kTrackCount
  uint32_t begin;
  uint32_t end;
  uint32_t length;
};

constexpr const char* kPlaylistName = "Vestrane - Gloamreach.m3u";
constexpr const char* kAlbumTitle = "Gloamreach Soundtrack";
constexpr const char* kArtistName = "Vestrane";
constexpr const char* kGenreName = "Soundtrack";
// At most 28 characters: it fills the ID3v1.1 comment field.
constexpr const char* kRightsNotice = "(c) 2003 Duskfold Games";

// Room for "Track 10" plus the longest extension and the terminator.
constexpr size_t kTrackNameBytes = 32;

TrackSpan track_span(int number);
// "Track N"
void track_title(int number, char (&title)[kTrackNameBytes]);
// "N"
void track_number_text(int number, char (&text)[kTrackNameBytes]);
// The title followed by the extension, for example "Track 10.mp3".
void track_file_name(const char* title, const char* extension, char (&name)[kTrackNameBytes]);
