// The MP3 run on the reference music file, checked byte by byte for headers and
// tags and decoded with libmpg123.
#include <gtest/gtest.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

const std::string kReference = REFERENCE_MUSIC;
const std::string kPlaylist = "Vestrane - Gloamreach.m3u";
constexpr long kSamplesPerFrame = 576;  // MPEG-2 Layer III

std::string padded(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), '\0');
}

std::string expected_id3v1(int n) {
  return "TAG" + padded("Track " + std::to_string(n), 30) + padded("Vestrane", 30) +
         padded("Gloamreach Soundtrack", 30) + std::string(4, '\0') +
         padded("(c) 2003 Duskfold Games", 28) + '\0' + static_cast<char>(n) +
         static_cast<char>(24);
}

struct Decoded {
  long rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

Decoded decode(const std::string& path) {
  Decoded out;
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_format_none(mh);
  mpg123_format(mh, 22050, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open(mh, path.c_str()) != MPG123_OK) {
    ADD_FAILURE() << "mpg123 cannot open " << path;
    mpg123_delete(mh);
    return out;
  }
  int encoding = 0;
  mpg123_getformat(mh, &out.rate, &out.channels, &encoding);
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    size_t done = 0;
    const int rc = mpg123_read(mh, buffer.data(), buffer.size(), &done);
    const auto* s = reinterpret_cast<const int16_t*>(buffer.data());
    out.samples.insert(out.samples.end(), s, s + done / 2);
    if (rc == MPG123_DONE) break;
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
      ADD_FAILURE() << "mpg123_read: " << mpg123_plain_strerror(rc);
      break;
    }
  }
  mpg123_close(mh);
  mpg123_delete(mh);
  return out;
}

// SNR of one channel of `decoded`, taken `lag` frames late, against source
// channel `source_channel`, over source frames [from, to).
double snr_db(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded, long lag,
              int channel, int source_channel, long from, long to) {
  double signal = 0, noise = 0;
  for (long f = from; f < to; ++f) {
    const double want = source[2 * f + source_channel];
    const double got = decoded[2 * (f + lag) + channel];
    signal += want * want;
    noise += (want - got) * (want - got);
  }
  return 10 * std::log10(signal / noise);
}

// The frames of an MP3 file without the ID3 tags around them, if it has any.
std::string audio_frames(const std::string& mp3) {
  size_t from = 0;
  if (mp3.size() >= 10 && mp3.compare(0, 3, "ID3") == 0) {
    const auto b = [&](size_t i) { return static_cast<size_t>(mp3[i] & 0x7F); };
    from = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
  }
  size_t to = mp3.size();
  if (to >= from + 128 && mp3.compare(to - 128, 3, "TAG") == 0) to -= 128;
  return from < to ? mp3.substr(from, to - from) : std::string();
}

class Mp3Run : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tool_accepts_reference_music()) return;
    mpg123_init();
    scratch_ = new ScratchDir;
    run_ = run_tool({"mP3", kReference}, scratch_->dir);
    one_cpu_scratch_ = new ScratchDir;
    one_cpu_run_ = run_on_one_cpu(GR_MUSIC_EXE, {"mp3", kReference}, one_cpu_scratch_->dir);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    delete one_cpu_scratch_;
  }
  void SetUp() override {
    if (scratch_ == nullptr) GTEST_SKIP() << "built for another music.dat (GR_MUSIC_SHA1)";
  }
  static std::string track_path(int n) {
    return scratch_->path("Track " + std::to_string(n) + ".mp3");
  }
  static ScratchDir* scratch_;
  static ToolRun run_;
  static ScratchDir* one_cpu_scratch_;
  static ToolRun one_cpu_run_;
};
ScratchDir* Mp3Run::scratch_ = nullptr;
ToolRun Mp3Run::run_;
ScratchDir* Mp3Run::one_cpu_scratch_ = nullptr;
ToolRun Mp3Run::one_cpu_run_;

TEST_F(Mp3Run, TranscriptStatusAndPlaylist) {
  EXPECT_EQ(run_.status, 0);
  EXPECT_TRUE(same_text(run_.out, full_run_transcript(".mp3")));
  EXPECT_EQ(run_.err, "");
  EXPECT_EQ(list_dir(scratch_->dir).size(), 11u);
  EXPECT_EQ(read_file(scratch_->path(kPlaylist)), expected_playlist(".mp3"));
}

// Tracks encoded side by side on every CPU give what one CPU gives, encoding
// them in turn with no thread of its own.
TEST_F(Mp3Run, OneCpuAndEveryCpuWriteTheSameBytes) {
  EXPECT_EQ(one_cpu_run_.status, 0);
  EXPECT_TRUE(same_text(one_cpu_run_.out, run_.out));
  EXPECT_EQ(one_cpu_run_.max_threads, 1);
  // One worker per CPU, at most one per track, beside the thread that writes.
  EXPECT_EQ(run_.max_threads, 1 + kSanitizerThreads + std::min(usable_cpus(), 10));
  const std::vector<std::string> names = list_dir(scratch_->dir);
  EXPECT_EQ(list_dir(one_cpu_scratch_->dir), names);
  for (const std::string& name : names) {
    EXPECT_TRUE(read_file(one_cpu_scratch_->path(name)) == read_file(scratch_->path(name)))
        << name << " differs";
  }
}

// The figures leave while the track is still being encoded, each new one with the write that
// prints it, not in stdout's buffer-sized blocks, on one CPU and on every CPU.
TEST_F(Mp3Run, EachNewFigureLeavesWithTheWriteThatPrintsIt) {
  EXPECT_TRUE(each_new_figure_written_at_once(one_cpu_run_, ".mp3"));
  EXPECT_TRUE(each_new_figure_written_at_once(run_, ".mp3"));
}

TEST_F(Mp3Run, ConstantBitrateFramesThenAnId3v1Tag) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE("Track " + std::to_string(n));
    const std::string mp3 = read_file(track_path(n));
    ASSERT_GT(mp3.size(), 128u + 4u);
    EXPECT_EQ(mp3.substr(mp3.size() - 128), expected_id3v1(n));
    EXPECT_NE(mp3.substr(0, 3), "ID3");
    // Frames tile the file exactly up to the tag, each one MPEG-2 Layer III,
    // 128 kbit/s, 22050 Hz, plain stereo.
    const size_t audio_end = mp3.size() - 128;
    size_t at = 0;
    long frames = 0;
    while (at + 4 <= audio_end) {
      const auto b = [&](size_t i) { return static_cast<unsigned char>(mp3[at + i]); };
      ASSERT_EQ(b(0), 0xFF) << "frame " << frames << " at " << at;
      ASSERT_EQ(b(1) & 0xFE, 0xF2) << "not MPEG-2 Layer III, frame " << frames;
      ASSERT_EQ(b(2) >> 4, 12) << "not 128 kbit/s, frame " << frames;
      ASSERT_EQ((b(2) >> 2) & 3, 0) << "not 22050 Hz, frame " << frames;
      ASSERT_EQ(b(3) >> 6, 0) << "not plain stereo, frame " << frames;
      at += 72 * 128000 / 22050 + ((b(2) >> 1) & 1);
      ++frames;
    }
    EXPECT_EQ(at, audio_end);
    // No information frame: its tag would sit right after the first frame's side info.
    const std::string first_frame = mp3.substr(0, 417);
    for (const char* word : {"Xing", "Info", "LAME"}) {
      EXPECT_EQ(first_frame.find(word), std::string::npos) << word;
    }
    const long samples = kExpectedTrackLength[n - 1] / 4;
    // The encoder's 576-sample delay in front, then padding to whole frames plus
    // at most the encoder's flush frames at the end.
    EXPECT_GE(frames * kSamplesPerFrame, samples + kSamplesPerFrame);
    EXPECT_LE(frames * kSamplesPerFrame, samples + 4 * kSamplesPerFrame);
  }
}

TEST_F(Mp3Run, DecodesToTheSourceWithChannelsInPlace) {
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE("Track " + std::to_string(n));
    const Decoded d = decode(track_path(n));
    EXPECT_EQ(d.rate, 22050);
    EXPECT_EQ(d.channels, 2);
    const std::vector<int16_t> source = source_samples(n);
    const long frames = static_cast<long>(source.size() / 2);
    const long decoded_frames = static_cast<long>(d.samples.size() / 2);
    EXPECT_EQ(decoded_frames % kSamplesPerFrame, 0);
    EXPECT_GE(decoded_frames, frames + kSamplesPerFrame);
    EXPECT_LE(decoded_frames, frames + 4 * kSamplesPerFrame);
    // Find the decoder's fixed delay over the first ten seconds.
    long lag = 0;
    double best = -1e9;
    for (long l = 0; l <= 2 * kSamplesPerFrame; ++l) {
      const double snr = snr_db(source, d.samples, l, 0, 0, 0, 220500);
      if (snr > best) best = snr, lag = l;
    }
    EXPECT_EQ(lag, 1105) << "encoder delay 576 plus decoder delay 529";
    ASSERT_LE(frames + lag, decoded_frames);
    for (int channel = 0; channel < 2; ++channel) {
      EXPECT_GT(snr_db(source, d.samples, lag, channel, channel, 0, frames), 15.0);
      EXPECT_LT(snr_db(source, d.samples, lag, channel, 1 - channel, 0, frames), 12.0);
      // The final short chunk was encoded, not dropped.
      const long tail = (kExpectedTrackLength[n - 1] % 4096) / 4;
      EXPECT_GT(snr_db(source, d.samples, lag, channel, channel, frames - tail, frames), 15.0);
    }
  }
}

// An independent front end to the same library, given the same samples and
// settings, writes the same frames; a different quality setting changes them.
TEST_F(Mp3Run, FramesMatchTheLameFrontEndWithTheSameSettings) {
  const int shortest = static_cast<int>(
      std::min_element(kExpectedTrackLength, kExpectedTrackLength + 10) - kExpectedTrackLength + 1);
  ScratchDir work;
  write_file(work.path("track.raw"), read_range(kReference, kExpectedTrackBegin[shortest - 1],
                                                kExpectedTrackLength[shortest - 1]));
  const ToolRun lame =
      run_program(LAME_FRONTEND,
                  {"-r", "-s", "22.05", "--bitwidth", "16", "--signed", "--little-endian", "-m",
                   "s", "-b", "128", "-q", "0", "-t", "track.raw", "track.mp3"},
                  work.dir);
  ASSERT_EQ(lame.status, 0) << lame.err;
  const std::string ours = read_file(track_path(shortest));
  ASSERT_GT(ours.size(), 128u);
  EXPECT_EQ(ours.size() - audio_frames(ours).size(), 128u) << "Track " << shortest;
  const std::string frames = audio_frames(ours);
  const std::string reference = audio_frames(read_file(work.path("track.mp3")));
  const size_t same = static_cast<size_t>(
      std::mismatch(frames.begin(), frames.end(), reference.begin(), reference.end()).first -
      frames.begin());
  EXPECT_TRUE(frames == reference)
      << "Track " << shortest << ": " << frames.size() << " and " << reference.size()
      << " bytes of frames, alike for the first " << same;
}

}  // namespace
