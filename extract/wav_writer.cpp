// WAV output: a 44-byte header, then the track's bytes unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "extract/track_writer.h"

namespace {

// Canonical PCM header for 16-bit stereo at 22050 frames/s; the two size
// fields (offsets 4 and 40) are filled in per track.
constexpr unsigned char kWavHeaderTemplate[44] = {
    'R',  'I',  'F',  'F', 0,   0,   0,   0,    // chunk size: length + 36
    'W',  'A',  'V',  'E', 'f', 'm', 't', ' ',  //
    16,   0,    0,    0,                        // format chunk size
    1,    0,                                    // PCM
    2,    0,                                    // channels
    0x22, 0x56, 0,    0,                        // 22050 frames/s
    0x88, 0x58, 0x01, 0,                        // 88200 bytes/s
    4,    0,                                    // bytes per frame
    16,   0,                                    // bits per sample
    'd',  'a',  't',  'a', 0,   0,   0,   0,    // data size: length
};

char file_name[kTrackNameBytes];

void put_le32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

[[noreturn]] void write_failed() {
  std::printf("\nERROR: I/O Error writting output file %s\n", file_name);
  std::exit(-1);
}

void wav_begin_track(const TrackSpan& span, const char* title, const char*, FILE* out) {
  track_file_name(title, kWavWriter.extension, file_name);
  unsigned char header[sizeof kWavHeaderTemplate];
  std::memcpy(header, kWavHeaderTemplate, sizeof header);
  put_le32(header + 4, span.length + 36);
  put_le32(header + 40, span.length);
  if (std::fwrite(header, 1, sizeof header, out) != sizeof header) write_failed();
}

void wav_write_chunk(const unsigned char* bytes, size_t byte_count, FILE* out) {
  if (std::fwrite(bytes, 1, byte_count, out) != byte_count) write_failed();
}

void wav_end_track(FILE*) {}

void wav_release_track() {}

}  // namespace

const TrackWriter kWavWriter = {"wav",           ".wav",        wav_begin_track,
                                wav_write_chunk, wav_end_track, wav_release_track};
