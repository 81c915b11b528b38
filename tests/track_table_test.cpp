#include "extract/track_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "extract/track_writer.h"

namespace {

// The one place the tests spell out the track table: the game's music.dat lays the tracks out
// so. Every other test reads it from extract/track_table.h.
TEST(TrackTable, TracksLieEndToEndInWholeFrames) {
  const uint32_t lengths[10] = {9838576,  13990144, 9445760,  10270720, 9577440,
                                10011968, 13727648, 15645936, 8671616,  10630004};
  uint32_t at = 0;
  for (int n = 1; n <= kTrackCount; ++n) {
    const TrackSpan span = track_span(n);
    EXPECT_EQ(span.number, static_cast<uint32_t>(n));
    EXPECT_EQ(span.begin, at);
    EXPECT_EQ(span.length, lengths[n - 1]);
    EXPECT_EQ(span.length % kBytesPerFrame, 0u);
    // The percentage product must not overflow 32 bits.
    EXPECT_LT(uint64_t{span.length} * 100, uint64_t{1} << 32);
    at += span.length;
  }
  EXPECT_EQ(at, 111809812u);
}

TEST(TrackTable, NamesAndTagTexts) {
  char title[kTrackNameBytes], number[kTrackNameBytes], name[kTrackNameBytes];
  track_title(10, title);
  track_number_text(10, number);
  track_file_name(title, ".mp3", name);
  EXPECT_STREQ(title, "Track 10");
  EXPECT_STREQ(number, "10");
  EXPECT_STREQ(name, "Track 10.mp3");
  EXPECT_LE(std::strlen(kRightsNotice), 28u);  // the ID3v1.1 comment field
  EXPECT_LE(std::strlen(kAlbumTitle), 30u);
  EXPECT_LE(std::strlen(kArtistName), 30u);
}

TEST(OutputFormatWord, MatchesWithoutRegardToCase) {
  const struct {
    const char* word;
    bool known;
    OutputFormat format;
  } cases[] = {
      {"wav", true, OutputFormat::kWav},
      {"WAV", true, OutputFormat::kWav},
      {"Ogg", true, OutputFormat::kOgg},
      {"oGG", true, OutputFormat::kOgg},
      {"mP3", true, OutputFormat::kMp3},
      {"MP3", true, OutputFormat::kMp3},
      {"flac", false, {}},
      {"", false, {}},
      {"wave", false, {}},
      {"mp", false, {}},
      {".wav", false, {}},
  };
  for (const auto& c : cases) {
    // Starts at a format the row does not expect, so a match that sets nothing shows.
    OutputFormat found =
        static_cast<OutputFormat>((static_cast<int>(c.format) + 1) % kOutputFormatCount);
    EXPECT_EQ(find_output_format(c.word, &found), c.known) << c.word;
    if (c.known) {
      EXPECT_EQ(found, c.format) << c.word;
    }
  }
}

// The media types the page types its downloads with and asks the browser's player about: a
// player's tool reads them, so their spelling is the contract, and this the one place it is
// written down.
TEST(TrackWriters, MediaTypesAreThoseBrowsersKnow) {
  const struct {
    OutputFormat format;
    const char* media_type;
  } cases[] = {
      {OutputFormat::kWav, "audio/wav"},
      {OutputFormat::kOgg, "audio/ogg; codecs=vorbis"},
      {OutputFormat::kMp3, "audio/mpeg"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(kTrackWriters[static_cast<int>(c.format)]->media_type, c.media_type);
  }
}

}  // namespace
