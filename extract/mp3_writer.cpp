// MP3 output: constant 128 kbit/s Layer III, plain stereo, best quality, with an
// ID3v1.1 tag at the end and nothing before the first audio frame.
#include <lame/lame.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "extract/track_writer.h"

namespace {

constexpr size_t kFramesPerChunk = kChunkBytes / kBytesPerFrame;
// Worst case for one chunk: 1.25 x 1024 samples + 7200 bytes, as the encoder asks.
constexpr size_t kMp3BufferBytes = 8480;

constexpr const char* kEncodeFailed = "\nERROR: MP3 encoding failed.\n";

struct Mp3TrackState {
  lame_t encoder;
  // The tag setters may keep these pointers until the encoder is flushed.
  char title[kTrackNameBytes];
  char track_number_text[kTrackNameBytes];
  short left[kFramesPerChunk];
  short right[kFramesPerChunk];
  unsigned char encoded[kMp3BufferBytes];
};

// Setting up an encoder refills tables that the library shares between all its
// encoders and reads while encoding. A set-up waits for the chunks being encoded
// and holds back new ones until it is done, so it never waits for whole tracks.
struct TableGate {
  std::mutex lock;
  std::condition_variable changed;
  int encoding = 0;
  int setups_waiting = 0;
  bool setting_up = false;
};
TableGate tables;

struct SettingUp {
  SettingUp() {
    std::unique_lock<std::mutex> hold(tables.lock);
    ++tables.setups_waiting;
    tables.changed.wait(hold, [] { return tables.encoding == 0 && !tables.setting_up; });
    --tables.setups_waiting;
    tables.setting_up = true;
  }
  ~SettingUp() {
    std::lock_guard<std::mutex> hold(tables.lock);
    tables.setting_up = false;
    tables.changed.notify_all();
  }
};

struct Encoding {
  Encoding() {
    std::unique_lock<std::mutex> hold(tables.lock);
    tables.changed.wait(hold, [] { return tables.setups_waiting == 0 && !tables.setting_up; });
    ++tables.encoding;
  }
  ~Encoding() {
    std::lock_guard<std::mutex> hold(tables.lock);
    if (--tables.encoding == 0) tables.changed.notify_all();
  }
};

const char* take_encoded(const Mp3TrackState& mp3, int count, EncodedBytes& out) {
  if (count < 0) return kEncodeFailed;
  append_bytes(out, mp3.encoded, static_cast<size_t>(count));
  return nullptr;
}

void copy_text(const char* from, char (&to)[kTrackNameBytes]) {
  std::snprintf(to, sizeof to, "%s", from);
}

const char* mp3_begin_track(const TrackSpan&, const char* title, const char* track_number_text,
                            void** state, EncodedBytes&) {
  *state = nullptr;
  const SettingUp setting_up;
  auto* mp3 = new Mp3TrackState();
  copy_text(title, mp3->title);
  copy_text(track_number_text, mp3->track_number_text);

  mp3->encoder = lame_init();
  if (mp3->encoder == nullptr) {
    delete mp3;
    return "\nERROR: Could not create the MP3 encoder.\n";
  }
  // This library leaves the tag fields uninitialised until asked.
  id3tag_init(mp3->encoder);

  lame_set_num_channels(mp3->encoder, 2);
  lame_set_in_samplerate(mp3->encoder, static_cast<int>(kFramesPerSecond));
  lame_set_brate(mp3->encoder, 128);
  lame_set_mode(mp3->encoder, STEREO);
  lame_set_quality(mp3->encoder, 0);
  lame_set_bWriteVbrTag(mp3->encoder, 0);  // no information frame before the audio

  id3tag_v1_only(mp3->encoder);
  id3tag_set_title(mp3->encoder, mp3->title);
  id3tag_set_artist(mp3->encoder, kArtistName);
  id3tag_set_album(mp3->encoder, kAlbumTitle);
  id3tag_set_comment(mp3->encoder, kRightsNotice);
  id3tag_set_track(mp3->encoder, mp3->track_number_text);
  id3tag_set_genre(mp3->encoder, kGenreName);

  if (lame_init_params(mp3->encoder) < 0) {
    lame_close(mp3->encoder);
    delete mp3;
    return "\nERROR: In MP3 encoding mode setup\n";
  }
  // Nothing is written to the file yet.
  *state = mp3;
  return nullptr;
}

const char* mp3_write_chunk(void* state, const unsigned char* bytes, size_t byte_count,
                            EncodedBytes& out) {
  auto& mp3 = *static_cast<Mp3TrackState*>(state);
  const size_t frames = byte_count / kBytesPerFrame;
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* frame = bytes + i * kBytesPerFrame;
    mp3.left[i] = static_cast<short>(frame[0] | (frame[1] << 8));
    mp3.right[i] = static_cast<short>(frame[2] | (frame[3] << 8));
  }
  const Encoding encoding;
  return take_encoded(mp3,
                      lame_encode_buffer(mp3.encoder, mp3.left, mp3.right, static_cast<int>(frames),
                                         mp3.encoded, static_cast<int>(kMp3BufferBytes)),
                      out);
}

const char* mp3_end_track(void* state, EncodedBytes& out) {
  auto& mp3 = *static_cast<Mp3TrackState*>(state);
  const Encoding encoding;
  // The last frames, followed by the 128-byte ID3v1 tag.
  return take_encoded(
      mp3, lame_encode_flush(mp3.encoder, mp3.encoded, static_cast<int>(kMp3BufferBytes)), out);
}

void mp3_release_track(void* state) {
  auto* mp3 = static_cast<Mp3TrackState*>(state);
  if (mp3 == nullptr) return;
  lame_mp3_tags_fid(mp3->encoder, nullptr);  // nothing in the file is rewritten
  lame_close(mp3->encoder);
  delete mp3;
}

}  // namespace

const TrackWriter kMp3Writer = {"mp3",
                                ".mp3",
                                "audio/mpeg",
                                /*encodes_ahead=*/true,
                                "\nERROR: Error writting mp3 output.\n",
                                mp3_begin_track,
                                mp3_write_chunk,
                                mp3_end_track,
                                mp3_release_track};
