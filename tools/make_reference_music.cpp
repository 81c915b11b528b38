// Writes the project's reference music file: a deterministic synthesised
// soundtrack laid out exactly as the track table expects. Integer arithmetic
// only, so every machine and compiler writes the same bytes.
//
//   make_reference_music OUTPUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "extract/track_table.h"

namespace {

// 2^(k/12) in Q16, for equal-tempered semitones.
constexpr uint32_t kSemitoneRatio[12] = {65536, 69433, 73562,  77936,  82570,  87480,
                                         92682, 98193, 104032, 110218, 116772, 123715};
constexpr int kPentatonic[5] = {0, 2, 4, 7, 9};
constexpr int kProgression[4] = {0, 7, 9, 5};  // I V vi IV, as semitones above the key

struct Rng {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Phase step per frame for a note `semitones` above 55 Hz.
uint32_t phase_step(int semitones) {
  const uint64_t millihertz = (uint64_t{55000} * kSemitoneRatio[semitones % 12] >> 16)
                              << (semitones / 12);
  return static_cast<uint32_t>((millihertz << 32) / (uint64_t{kFramesPerSecond} * 1000));
}

// Sine of a 32-bit phase, scaled to +-32767: a parabola with one correction step.
int32_t sine(uint32_t phase) {
  const int32_t x = static_cast<int16_t>(phase >> 16);
  const int32_t ax = x < 0 ? -x : x;
  int32_t y = (x * (32768 - ax)) >> 13;
  const int32_t ay = y < 0 ? -y : y;
  y += (((y * ay) >> 15) - y) * 225 / 1000;
  return y > 32767 ? 32767 : y;
}

int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

struct Voice {
  uint32_t phase = 0;
  uint32_t step = 0;
  int32_t envelope = 0;  // Q15
};

void write_track(int number, std::FILE* out) {
  const TrackSpan span = track_span(number);
  const uint32_t frames = span.length / kBytesPerFrame;
  const uint32_t beat = kFramesPerSecond * 60 / (84 + 6 * static_cast<uint32_t>(number));
  const int key = (number * 5) % 12;
  const uint32_t silence_begin = frames / 10 * 3;
  const uint32_t silence_end = silence_begin + kFramesPerSecond * 3 / 2;
  const uint32_t loud_begin = frames / 10 * 7;
  const uint32_t loud_end = loud_begin + kFramesPerSecond * 3;

  Rng rng{0x9E3779B9u * static_cast<uint32_t>(number) + 1};
  Voice chord[3];
  Voice melody[3];  // fundamental and two harmonics
  Voice kick;
  int32_t noise_envelope = 0;
  uint32_t pan_phase = 0;
  const uint32_t pan_step = phase_step(0) / 400;  // a slow sweep, about 7 s per cycle

  std::vector<unsigned char> bytes;
  bytes.reserve(size_t{1} << 20);
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t in_beat = f % beat;
    const uint32_t beat_index = f / beat;
    if (in_beat == 0) {
      if (beat_index % 4 == 0) {
        const int root = key + kProgression[(beat_index / 4) % 4] + 24;
        const int offsets[3] = {0, (beat_index / 4) % 4 == 2 ? 3 : 4, 7};
        for (int v = 0; v < 3; ++v) chord[v].step = phase_step(root + offsets[v]);
      }
      const int degree = kPentatonic[rng.next() % 5];
      const int note = key + degree + 36 + 12 * static_cast<int>(rng.next() % 2);
      for (int h = 0; h < 3; ++h) {
        melody[h].step = phase_step(note) * static_cast<uint32_t>(h + 1);
        melody[h].envelope = 32767;
      }
      noise_envelope = 32767;
      if (beat_index % 2 == 0) {
        kick.step = phase_step(12);
        kick.envelope = 32767;
      }
    }

    int32_t pad = 0;
    for (Voice& v : chord) {
      v.envelope = v.envelope < 30000 ? v.envelope + 3 : v.envelope;  // slow swell
      pad += (sine(v.phase) * v.envelope >> 15) / 12;
      v.phase += v.step;
    }
    const int32_t harmonic_gain[3] = {5, 12, 20};  // divisors: quieter upper partials
    int32_t lead = 0;
    for (int h = 0; h < 3; ++h) {
      Voice& v = melody[h];
      lead += (sine(v.phase) * v.envelope >> 15) / harmonic_gain[h];
      v.envelope = v.envelope * 32760 >> 15;
      v.phase += v.step;
    }
    const int32_t noise =
        ((static_cast<int32_t>(rng.next() >> 17) - 16384) * noise_envelope >> 15) / 3;
    noise_envelope = noise_envelope * 32500 >> 15;
    const int32_t thump = (sine(kick.phase) * kick.envelope >> 15) / 3;
    kick.envelope = kick.envelope * 32700 >> 15;
    kick.step = static_cast<uint32_t>(uint64_t{kick.step} * 4095 / 4096) + 1;  // falling pitch
    kick.phase += kick.step;

    // Lead pans across the field; the hi-hat noise sits opposite it.
    const int32_t pan = 128 + (sine(pan_phase) >> 8);  // 0..256
    pan_phase += pan_step;
    int32_t l = pad + thump + (lead * (256 - pan) >> 8) + (noise * pan >> 8);
    int32_t r = pad + thump + (lead * pan >> 8) + (noise * (256 - pan) >> 8);
    if (f >= silence_begin && f < silence_end) {
      l = 0;
      r = 0;
    } else if (f >= loud_begin && f < loud_end) {
      l *= 4;  // clips
      r *= 4;
    }
    const int16_t ls = clamp16(l);
    const int16_t rs = clamp16(r);
    bytes.push_back(static_cast<unsigned char>(ls & 0xFF));
    bytes.push_back(static_cast<unsigned char>((ls >> 8) & 0xFF));
    bytes.push_back(static_cast<unsigned char>(rs & 0xFF));
    bytes.push_back(static_cast<unsigned char>((rs >> 8) & 0xFF));
    if (bytes.size() >= (size_t{1} << 20)) {
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      bytes.clear();
    }
  }
  std::fwrite(bytes.data(), 1, bytes.size(), out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_reference_music OUTPUT\n", stderr);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  for (int number = 1; number <= kTrackCount; ++number) write_track(number, out);
  const bool ok = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
