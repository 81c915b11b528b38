// WAV output: a 44-byte header, then the track's bytes unchanged.
#include <cstdint>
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

void put_le32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

const char* wav_begin_track(const TrackSpan& span, const char*, const char*, void** state,
                            EncodedBytes& out) {
  *state = nullptr;  // the header is all a WAV track needs to know
  unsigned char header[sizeof kWavHeaderTemplate];
  std::memcpy(header, kWavHeaderTemplate, sizeof header);
  put_le32(header + 4, span.length + 36);
  put_le32(header + 40, span.length);
  append_bytes(out, header, sizeof header);
  return nullptr;
}

const char* wav_write_chunk(void*, const unsigned char* bytes, size_t byte_count,
                            EncodedBytes& out) {
  append_bytes(out, bytes, byte_count);
  return nullptr;
}

const char* wav_end_track(void*, EncodedBytes&) { return nullptr; }

void wav_release_track(void*) {}

}  // namespace

// Copying bytes gains nothing from other cores: WAV tracks are written in turn.
const TrackWriter kWavWriter = {"wav",
                                ".wav",
                                "audio/wav",
                                /*encodes_ahead=*/false,
                                "\nERROR: I/O Error writting output file %s\n",
                                wav_begin_track,
                                wav_write_chunk,
                                wav_end_track,
                                wav_release_track};
