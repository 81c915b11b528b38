// The OGG run on the reference music file, checked with libogg's page reader
// and libvorbisfile's decoder.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

const std::string kReference = REFERENCE_MUSIC;
const std::string kPlaylist = "Vestrane - Gloamreach.m3u";

struct PageInfo {
  bool bos, eos, continued;
  int packets_ending;
  long serial;
  int64_t granule;
};

// Every page of the file, read with the sync layer.
std::vector<PageInfo> read_pages(const std::string& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* into = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), into);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<PageInfo> pages;
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    pages.push_back({ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0,
                     ogg_page_continued(&page) != 0, ogg_page_packets(&page),
                     static_cast<long>(ogg_page_serialno(&page)), ogg_page_granulepos(&page)});
  }
  ogg_sync_clear(&sync);
  return pages;
}

double snr_db(const std::vector<int16_t>& source, const std::vector<float>& decoded, int channel) {
  double signal = 0, noise = 0;
  const size_t frames = decoded.size() / 2;
  for (size_t f = 0; f < frames; ++f) {
    const double want = source[2 * f + channel] / 32768.0;
    const double got = decoded[2 * f + channel];
    signal += want * want;
    noise += (want - got) * (want - got);
  }
  return 10 * std::log10(signal / noise);
}

class OggRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tool_accepts_reference_music()) return;
    scratch_ = new ScratchDir;
    wav_run_ = run_tool({"wav", kReference}, scratch_->dir);
    ogg_run_ = run_tool({"Ogg", kReference}, scratch_->dir);
  }
  static void TearDownTestSuite() { delete scratch_; }
  void SetUp() override {
    if (scratch_ == nullptr) GTEST_SKIP() << "built for another music.dat (GR_MUSIC_SHA1)";
  }
  static std::string track_path(int n) {
    return scratch_->path("Track " + std::to_string(n) + ".ogg");
  }
  static ScratchDir* scratch_;
  static ToolRun wav_run_, ogg_run_;
};
ScratchDir* OggRun::scratch_ = nullptr;
ToolRun OggRun::wav_run_;
ToolRun OggRun::ogg_run_;

TEST_F(OggRun, TranscriptStatusAndPlaylist) {
  EXPECT_EQ(wav_run_.status, 0);
  EXPECT_EQ(ogg_run_.status, 0);
  EXPECT_TRUE(same_text(ogg_run_.out, full_run_transcript(".ogg")));
  EXPECT_EQ(ogg_run_.err, "");
  // WAV tracks are copied in turn; OGG tracks are encoded on a worker per CPU.
  EXPECT_EQ(wav_run_.max_threads, 1);
  EXPECT_EQ(ogg_run_.max_threads, 1 + kSanitizerThreads + std::min(usable_cpus(), 10));
  // Both sets stay; the playlist lists the latest run's files only.
  for (int n = 1; n <= 10; ++n) {
    EXPECT_TRUE(file_exists(scratch_->path("Track " + std::to_string(n) + ".wav")));
    EXPECT_TRUE(file_exists(track_path(n)));
  }
  EXPECT_EQ(list_dir(scratch_->dir).size(), 21u);
  EXPECT_EQ(read_file(scratch_->path(kPlaylist)), expected_playlist(".ogg"));
}

TEST_F(OggRun, EveryAudioPacketSitsAloneOnItsOwnPage) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE("Track " + std::to_string(n));
    const std::vector<PageInfo> pages = read_pages(read_file(track_path(n)));
    ASSERT_GE(pages.size(), 4u);
    // Identification alone on the first page; comments and codebooks finish on
    // the header pages, so the first audio packet starts a fresh page.
    EXPECT_TRUE(pages[0].bos);
    EXPECT_EQ(pages[0].packets_ending, 1);
    EXPECT_EQ(pages[0].granule, 0);
    size_t at = 1;
    int header_packets = 1;
    while (at < pages.size() && header_packets < 3) {
      EXPECT_EQ(pages[at].granule, header_packets + pages[at].packets_ending < 3 ? -1 : 0);
      header_packets += pages[at].packets_ending;
      ++at;
    }
    EXPECT_EQ(header_packets, 3);
    ASSERT_LT(at, pages.size());
    for (size_t i = at; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].packets_ending, 1) << "page " << i;
      EXPECT_FALSE(pages[i].continued) << "page " << i;
      EXPECT_FALSE(pages[i].bos) << "page " << i;
      EXPECT_EQ(pages[i].eos, i + 1 == pages.size()) << "page " << i;
      EXPECT_EQ(pages[i].serial, pages[0].serial) << "page " << i;
    }
    EXPECT_EQ(pages.back().granule, kExpectedTrackLength[n - 1] / 4);
  }
}

TEST_F(OggRun, StreamInfoAndTheSixCommentsInOrder) {
  for (int n : {1, 10}) {
    SCOPED_TRACE("Track " + std::to_string(n));
    OggVorbis_File vf;
    ASSERT_EQ(ov_fopen(track_path(n).c_str(), &vf), 0);
    const vorbis_info* info = ov_info(&vf, -1);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->rate, 22050);
    EXPECT_EQ(info->bitrate_nominal, 96000);
    EXPECT_EQ(info->bitrate_upper, -1);
    EXPECT_EQ(info->bitrate_lower, -1);
    const vorbis_comment* vc = ov_comment(&vf, -1);
    std::vector<std::string> comments(vc->user_comments, vc->user_comments + vc->comments);
    const std::string number = std::to_string(n);
    EXPECT_EQ(comments,
              (std::vector<std::string>{"TITLE=Track " + number, "ALBUM=Gloamreach Soundtrack",
                                        "TRACKNUMBER=" + number, "ARTIST=Vestrane",
                                        "GENRE=Soundtrack", "COPYRIGHT=(c) 2003 Duskfold Games"}));
    EXPECT_NE(std::string(vc->vendor), "");
    ov_clear(&vf);
  }
}

TEST_F(OggRun, DecodesToTheSourceAtFullLength) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE("Track " + std::to_string(n));
    OggVorbis_File vf;
    ASSERT_EQ(ov_fopen(track_path(n).c_str(), &vf), 0);
    EXPECT_EQ(ov_pcm_total(&vf, -1), kExpectedTrackLength[n - 1] / 4);
    std::vector<float> decoded;
    decoded.reserve(static_cast<size_t>(kExpectedTrackLength[n - 1] / 2));
    for (;;) {
      float** pcm;
      int section;
      const long frames = ov_read_float(&vf, &pcm, 4096, &section);
      ASSERT_GE(frames, 0);
      if (frames == 0) break;
      for (long f = 0; f < frames; ++f) {
        decoded.push_back(pcm[0][f]);
        decoded.push_back(pcm[1][f]);
      }
    }
    ov_clear(&vf);
    const std::vector<int16_t> source = source_samples(n);
    ASSERT_EQ(decoded.size(), source.size());
    for (int channel = 0; channel < 2; ++channel) {
      // About 36 to 44 dB here. Swapped channels give about 8 dB, a halved
      // scale 6 dB, and a dropped chunk shifts everything after it out of line.
      EXPECT_GT(snr_db(source, decoded, channel), 25.0) << "channel " << channel;
    }
  }
}

}  // namespace
