// Ogg Vorbis output: managed-bitrate Vorbis at a nominal 96 kbit/s, one logical
// stream per file, every packet flushed onto a page of its own.
//
// A track's stream serial number comes from the clock (srand(time), then rand()), so
// runs started in different seconds differ in those four bytes and in the page
// checksums that cover them: the tests that compare Ogg files blank both, or pin the
// clock through the fault shim.
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "extract/track_writer.h"

namespace {

constexpr long kNominalBitrate = 96000;
constexpr float kSampleScale = 3.0517578125e-05f;  // 1 / 32768

// Stays at one heap address from begin to release, because dsp keeps a pointer to info and block
// keeps one to dsp. page and packet are only views into memory owned by the libraries.
struct OggTrackState {
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  ogg_stream_state stream;
  ogg_page page;
  ogg_packet packet;
  bool end_of_stream;
};

// The runtime's generator has one state for the process; tracks set up on
// different threads take their serial numbers in turn.
std::mutex serial_lock;

// The lock spans both calls, so another track cannot reseed the generator between this one's seed
// and its draw.
int next_serial_number() {
  std::lock_guard<std::mutex> hold(serial_lock);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return std::rand();
}

// The page points into the stream's buffers, which the next libogg call may reuse, so its bytes
// are copied out at once, header first.
void take_page(OggTrackState& ogg, EncodedBytes& out) {
  append_bytes(out, ogg.page.header, static_cast<size_t>(ogg.page.header_len));
  append_bytes(out, ogg.page.body, static_cast<size_t>(ogg.page.body_len));
}

// Forces out everything the stream holds, so no page ever gathers two packets.
void flush_pages(OggTrackState& ogg, EncodedBytes& out) {
  while (ogg_stream_flush(&ogg.stream, &ogg.page) != 0) {
    take_page(ogg, out);
    if (ogg_page_eos(&ogg.page)) ogg.end_of_stream = true;
  }
}

// Runs after each report of new samples. Blockout returns 1 while a whole block is ready, so an
// early chunk may yield no bytes and a later one several packets.
void drain(OggTrackState& ogg, EncodedBytes& out) {
  while (vorbis_analysis_blockout(&ogg.dsp, &ogg.block) == 1) {
    // Packets come from the bitrate manager, not from the analysis itself.
    vorbis_analysis(&ogg.block, nullptr);
    vorbis_bitrate_addblock(&ogg.block);
    while (vorbis_bitrate_flushpacket(&ogg.dsp, &ogg.packet) != 0) {
      ogg_stream_packetin(&ogg.stream, &ogg.packet);
      flush_pages(ogg, out);
    }
  }
}

const char* ogg_begin_track(const TrackSpan&, const char* title, const char* track_number_text,
                            void** state, EncodedBytes& out) {
  *state = nullptr;
  auto* ogg = new OggTrackState();
  vorbis_info_init(&ogg->info);
  // -1 leaves the upper and lower limits unset. On failure only info needs clearing, and *state
  // stays null, so a later release does nothing.
  if (vorbis_encode_init(&ogg->info, 2, static_cast<long>(kFramesPerSecond), /*max_bitrate=*/-1,
                         kNominalBitrate, /*min_bitrate=*/-1) != 0) {
    vorbis_info_clear(&ogg->info);
    delete ogg;
    return "\nERROR: In OGG encoding mode setup\n";
  }

  vorbis_comment_init(&ogg->comment);
  // The tags must be in place before vorbis_analysis_headerout, which packs them into the comment
  // packet.
  vorbis_comment_add_tag(&ogg->comment, "TITLE", title);
  vorbis_comment_add_tag(&ogg->comment, "ALBUM", kAlbumTitle);
  vorbis_comment_add_tag(&ogg->comment, "TRACKNUMBER", track_number_text);
  vorbis_comment_add_tag(&ogg->comment, "ARTIST", kArtistName);
  vorbis_comment_add_tag(&ogg->comment, "GENRE", kGenreName);
  vorbis_comment_add_tag(&ogg->comment, "COPYRIGHT", kRightsNotice);

  vorbis_analysis_init(&ogg->dsp, &ogg->info);
  vorbis_block_init(&ogg->dsp, &ogg->block);
  ogg_stream_init(&ogg->stream, next_serial_number());

  ogg_packet identification, comments, codebooks;
  vorbis_analysis_headerout(&ogg->dsp, &ogg->comment, &identification, &comments, &codebooks);
  // Vorbis decoders need these three packets in this order. libogg puts the first on a page of its
  // own; the other two may share one.
  ogg_stream_packetin(&ogg->stream, &identification);
  ogg_stream_packetin(&ogg->stream, &comments);
  ogg_stream_packetin(&ogg->stream, &codebooks);
  // The audio data will start on a fresh page.
  flush_pages(*ogg, out);
  *state = ogg;
  return nullptr;
}

const char* ogg_write_chunk(void* state, const unsigned char* bytes, size_t byte_count,
                            EncodedBytes& out) {
  auto& ogg = *static_cast<OggTrackState*>(state);
  const size_t frames = byte_count / kBytesPerFrame;
  // Room is asked for a full chunk even when the last one is shorter; the count given to
  // vorbis_analysis_wrote says how much was filled. The input must hold at least one whole frame,
  // as a count of 0 ends the stream.
  float** buffer = vorbis_analysis_buffer(&ogg.dsp, static_cast<int>(kChunkBytes / kBytesPerFrame));
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* frame = bytes + i * kBytesPerFrame;
    const auto left = static_cast<int16_t>(frame[0] | (frame[1] << 8));
    const auto right = static_cast<int16_t>(frame[2] | (frame[3] << 8));
    buffer[0][i] = left * kSampleScale;
    buffer[1][i] = right * kSampleScale;
  }
  vorbis_analysis_wrote(&ogg.dsp, static_cast<int>(frames));
  drain(ogg, out);
  return nullptr;
}

const char* ogg_end_track(void* state, EncodedBytes& out) {
  auto& ogg = *static_cast<OggTrackState*>(state);
  vorbis_analysis_wrote(&ogg.dsp, 0);  // end of stream
  // libvorbis now gives out the samples it was still holding back, and the final packet carries
  // the end-of-stream mark.
  drain(ogg, out);
  return nullptr;
}

void ogg_release_track(void* state) {
  auto* ogg = static_cast<OggTrackState*>(state);
  if (ogg == nullptr) return;
  // Block and dsp still refer to info, so they are cleared before it.
  ogg_stream_clear(&ogg->stream);
  vorbis_block_clear(&ogg->block);
  vorbis_dsp_clear(&ogg->dsp);
  vorbis_comment_clear(&ogg->comment);
  vorbis_info_clear(&ogg->info);
  delete ogg;
}

}  // namespace

const TrackWriter kOggWriter = {"ogg",
                                ".ogg",
                                "audio/ogg; codecs=vorbis",
                                /*encodes_ahead=*/true,
                                "\nERROR: I/O Error writting OGG header %s\n",
                                ogg_begin_track,
                                ogg_write_chunk,
                                ogg_end_track,
                                ogg_release_track};
