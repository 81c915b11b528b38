// The ten tracks of music.dat encoded by libvorbis with the tool's settings in
// a bare loop: no integrity check, no progress, pages gathered the usual way.
// The yardstick for the tool's OGG job.
//
//   bench_bare_ogg_encode MUSIC_DAT [TRACK...]     (default: all ten, in order)
#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/track_table.h"

namespace {

// libogg hands over a page as two pointers into the stream's own memory, valid until the stream is
// next used, so header and body are written at once and in that order.
void write_page(const ogg_page& page, FILE* out) {
  std::fwrite(page.header, 1, static_cast<size_t>(page.header_len), out);
  std::fwrite(page.body, 1, static_cast<size_t>(page.body_len), out);
}

void encode_track(FILE* music, int number) {
  const TrackSpan span = track_span(number);
  FILE* out = std::fopen(("Track " + std::to_string(number) + ".ogg").c_str(), "wb");
  if (out == nullptr) std::exit(1);
  // Seeking for each track lets the caller name tracks in any order, or twice.
  std::fseek(music, static_cast<long>(span.begin), SEEK_SET);

  vorbis_info vi;
  vorbis_comment vc;
  vorbis_dsp_state vd;
  vorbis_block vb;
  ogg_stream_state os;
  ogg_page og;
  ogg_packet op;
  vorbis_info_init(&vi);
  if (vorbis_encode_init(&vi, 2, 22050, -1, 96000, -1) != 0) std::exit(1);
  vorbis_comment_init(&vc);
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  // The track number serves as the stream's serial number, so repeated runs give the same one.
  ogg_stream_init(&os, number);
  ogg_packet h0, h1, h2;
  vorbis_analysis_headerout(&vd, &vc, &h0, &h1, &h2);
  ogg_stream_packetin(&os, &h0);
  ogg_stream_packetin(&os, &h1);
  ogg_stream_packetin(&os, &h2);
  while (ogg_stream_flush(&os, &og) != 0) write_page(og, out);

  unsigned char chunk[kChunkBytes];
  uint32_t remaining = span.length;
  bool eos = false;
  while (!eos) {
    // Once the last chunk is taken, the next pass gets n == 0 and tells libvorbis that the input
    // has ended: with 5000 bytes and 4096-byte chunks, the passes take 4096, 904 and 0.
    const size_t n = remaining > kChunkBytes ? kChunkBytes : remaining;
    if (n == 0) {
      vorbis_analysis_wrote(&vd, 0);
    } else {
      if (std::fread(chunk, 1, n, music) != n) std::exit(1);
      remaining -= static_cast<uint32_t>(n);
      float** buffer = vorbis_analysis_buffer(&vd, 1024);
      for (size_t i = 0; i < n / 4; ++i) {
        // Samples are 16-bit little-endian: bytes 00 80 make 32768, which the cast turns into
        // -32768 and the division into -1.0.
        buffer[0][i] = static_cast<int16_t>(chunk[4 * i] | (chunk[4 * i + 1] << 8)) / 32768.f;
        buffer[1][i] = static_cast<int16_t>(chunk[4 * i + 2] | (chunk[4 * i + 3] << 8)) / 32768.f;
      }
      vorbis_analysis_wrote(&vd, static_cast<int>(n / 4));
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      while (vorbis_bitrate_flushpacket(&vd, &op) != 0) {
        ogg_stream_packetin(&os, &op);
        // Pageout yields a page only when enough data has gathered or the last packet is in, so
        // packets share pages. The page marked end-of-stream ends the outer loop.
        while (ogg_stream_pageout(&os, &og) != 0) {
          write_page(og, out);
          if (ogg_page_eos(&og)) eos = true;
        }
      }
    }
  }
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* music = std::fopen(argv[1], "rb");
  if (music == nullptr) return 1;
  if (argc == 2) {
    for (int number = 1; number <= kTrackCount; ++number) encode_track(music, number);
  }
  for (int i = 2; i < argc; ++i) {
    // atoi gives 0 for text that is no number, so the range check turns that away too.
    const int number = std::atoi(argv[i]);
    if (number < 1 || number > kTrackCount) return 2;
    encode_track(music, number);
  }
  std::fclose(music);
  return 0;
}
