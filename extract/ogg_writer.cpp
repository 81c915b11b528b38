// Ogg Vorbis output: managed-bitrate Vorbis at a nominal 96 kbit/s, one logical
// stream per file, every packet flushed onto a page of its own.
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cstdlib>
#include <ctime>

#include "extract/track_writer.h"

namespace {

constexpr long kNominalBitrate = 96000;
constexpr float kSampleScale = 3.0517578125e-05f;  // 1 / 32768

struct OggTrackState {
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  ogg_stream_state stream;
  ogg_page page;
  ogg_packet packet;
  bool end_of_stream;
  char file_name[kTrackNameBytes];
};

OggTrackState ogg;

void write_page(FILE* out) {
  const size_t header_bytes = static_cast<size_t>(ogg.page.header_len);
  const size_t body_bytes = static_cast<size_t>(ogg.page.body_len);
  if (std::fwrite(ogg.page.header, 1, header_bytes, out) != header_bytes ||
      std::fwrite(ogg.page.body, 1, body_bytes, out) != body_bytes) {
    std::printf("\nERROR: I/O Error writting OGG header %s\n", ogg.file_name);
    std::exit(-1);
  }
}

// Forces out everything the stream holds, so no page ever gathers two packets.
void flush_pages(FILE* out) {
  while (ogg_stream_flush(&ogg.stream, &ogg.page) != 0) {
    write_page(out);
    if (ogg_page_eos(&ogg.page)) ogg.end_of_stream = true;
  }
}

void drain(FILE* out) {
  while (vorbis_analysis_blockout(&ogg.dsp, &ogg.block) == 1) {
    // Packets come from the bitrate manager, not from the analysis itself.
    vorbis_analysis(&ogg.block, nullptr);
    vorbis_bitrate_addblock(&ogg.block);
    while (vorbis_bitrate_flushpacket(&ogg.dsp, &ogg.packet) != 0) {
      ogg_stream_packetin(&ogg.stream, &ogg.packet);
      flush_pages(out);
    }
  }
}

void ogg_begin_track(const TrackSpan&, const char* title, const char* track_number_text,
                     FILE* out) {
  track_file_name(title, kOggWriter.extension, ogg.file_name);
  ogg.end_of_stream = false;

  vorbis_info_init(&ogg.info);
  if (vorbis_encode_init(&ogg.info, 2, static_cast<long>(kFramesPerSecond), /*max_bitrate=*/-1,
                         kNominalBitrate, /*min_bitrate=*/-1) != 0) {
    std::puts("\nERROR: In OGG encoding mode setup");
    std::exit(-1);
  }

  vorbis_comment_init(&ogg.comment);
  vorbis_comment_add_tag(&ogg.comment, "TITLE", title);
  vorbis_comment_add_tag(&ogg.comment, "ALBUM", kAlbumTitle);
  vorbis_comment_add_tag(&ogg.comment, "TRACKNUMBER", track_number_text);
  vorbis_comment_add_tag(&ogg.comment, "ARTIST", kArtistName);
  vorbis_comment_add_tag(&ogg.comment, "GENRE", kGenreName);
  vorbis_comment_add_tag(&ogg.comment, "COPYRIGHT", kRightsNotice);

  vorbis_analysis_init(&ogg.dsp, &ogg.info);
  vorbis_block_init(&ogg.dsp, &ogg.block);

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  ogg_stream_init(&ogg.stream, std::rand());

  ogg_packet identification, comments, codebooks;
  vorbis_analysis_headerout(&ogg.dsp, &ogg.comment, &identification, &comments, &codebooks);
  ogg_stream_packetin(&ogg.stream, &identification);
  ogg_stream_packetin(&ogg.stream, &comments);
  ogg_stream_packetin(&ogg.stream, &codebooks);
  // The audio data will start on a fresh page.
  flush_pages(out);
}

void ogg_write_chunk(const unsigned char* bytes, size_t byte_count, FILE* out) {
  const size_t frames = byte_count / kBytesPerFrame;
  float** buffer = vorbis_analysis_buffer(&ogg.dsp, static_cast<int>(kChunkBytes / kBytesPerFrame));
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* frame = bytes + i * kBytesPerFrame;
    const auto left = static_cast<int16_t>(frame[0] | (frame[1] << 8));
    const auto right = static_cast<int16_t>(frame[2] | (frame[3] << 8));
    buffer[0][i] = left * kSampleScale;
    buffer[1][i] = right * kSampleScale;
  }
  vorbis_analysis_wrote(&ogg.dsp, static_cast<int>(frames));
  drain(out);
}

void ogg_end_track(FILE* out) {
  vorbis_analysis_wrote(&ogg.dsp, 0);  // end of stream
  drain(out);
}

void ogg_release_track() {
  ogg_stream_clear(&ogg.stream);
  vorbis_block_clear(&ogg.block);
  vorbis_dsp_clear(&ogg.dsp);
  vorbis_comment_clear(&ogg.comment);
  vorbis_info_clear(&ogg.info);
}

}  // namespace

const TrackWriter kOggWriter = {"ogg",           ".ogg",        ogg_begin_track,
                                ogg_write_chunk, ogg_end_track, ogg_release_track};
