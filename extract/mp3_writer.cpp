// MP3 output: constant 128 kbit/s Layer III, plain stereo, best quality, with an
// ID3v1.1 tag at the end and nothing before the first audio frame.
#include <lame/lame.h>

#include <cstdint>
#include <cstdlib>

#include "extract/track_writer.h"

namespace {

constexpr size_t kFramesPerChunk = kChunkBytes / kBytesPerFrame;
// Worst case for one chunk: 1.25 x 1024 samples + 7200 bytes, as the encoder asks.
constexpr size_t kMp3BufferBytes = 8480;

struct Mp3TrackState {
  lame_t encoder;
  // The tag setters may keep these pointers until the encoder is flushed.
  char title[kTrackNameBytes];
  char track_number_text[kTrackNameBytes];
};

Mp3TrackState mp3;
short left[kFramesPerChunk];
short right[kFramesPerChunk];
unsigned char encoded[kMp3BufferBytes];

[[noreturn]] void fail(const char* line) {
  std::puts(line);
  std::exit(-1);
}

void write_encoded(int count, FILE* out) {
  if (count < 0) fail("\nERROR: MP3 encoding failed.");
  const size_t bytes = static_cast<size_t>(count);
  if (std::fwrite(encoded, 1, bytes, out) != bytes) fail("\nERROR: Error writting mp3 output.");
}

void copy_text(const char* from, char (&to)[kTrackNameBytes]) {
  std::snprintf(to, sizeof to, "%s", from);
}

void mp3_begin_track(const TrackSpan&, const char* title, const char* track_number_text, FILE*) {
  copy_text(title, mp3.title);
  copy_text(track_number_text, mp3.track_number_text);

  mp3.encoder = lame_init();
  if (mp3.encoder == nullptr) fail("\nERROR: Could not create the MP3 encoder.");
  // This library leaves the tag fields uninitialised until asked.
  id3tag_init(mp3.encoder);

  lame_set_num_channels(mp3.encoder, 2);
  lame_set_in_samplerate(mp3.encoder, static_cast<int>(kFramesPerSecond));
  lame_set_brate(mp3.encoder, 128);
  lame_set_mode(mp3.encoder, STEREO);
  lame_set_quality(mp3.encoder, 0);
  lame_set_bWriteVbrTag(mp3.encoder, 0);  // no information frame before the audio

  id3tag_v1_only(mp3.encoder);
  id3tag_set_title(mp3.encoder, mp3.title);
  id3tag_set_artist(mp3.encoder, kArtistName);
  id3tag_set_album(mp3.encoder, kAlbumTitle);
  id3tag_set_comment(mp3.encoder, kRightsNotice);
  id3tag_set_track(mp3.encoder, mp3.track_number_text);
  id3tag_set_genre(mp3.encoder, kGenreName);

  if (lame_init_params(mp3.encoder) < 0) fail("\nERROR: In MP3 encoding mode setup");
}

void mp3_write_chunk(const unsigned char* bytes, size_t byte_count, FILE* out) {
  const size_t frames = byte_count / kBytesPerFrame;
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* frame = bytes + i * kBytesPerFrame;
    left[i] = static_cast<short>(frame[0] | (frame[1] << 8));
    right[i] = static_cast<short>(frame[2] | (frame[3] << 8));
  }
  write_encoded(lame_encode_buffer(mp3.encoder, left, right, static_cast<int>(frames), encoded,
                                   static_cast<int>(kMp3BufferBytes)),
                out);
}

void mp3_end_track(FILE* out) {
  // The last frames, followed by the 128-byte ID3v1 tag.
  write_encoded(lame_encode_flush(mp3.encoder, encoded, static_cast<int>(kMp3BufferBytes)), out);
}

void mp3_release_track() {
  lame_mp3_tags_fid(mp3.encoder, nullptr);  // nothing in the file is rewritten
  lame_close(mp3.encoder);
  mp3.encoder = nullptr;
}

}  // namespace

const TrackWriter kMp3Writer = {"mp3",           ".mp3",        mp3_begin_track,
                                mp3_write_chunk, mp3_end_track, mp3_release_track};
