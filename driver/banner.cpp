/*
 * Builds the banner on the first call into a static buffer, whose empty first byte marks it as not
 * yet built; later calls return the same pointer.
 */
#include "driver/banner.h"
#include "driver/version.h"  // generated from project() in CMakeLists.txt
#include <cstdio>

namespace {

constexpr const char* kVersion = "v" GR_MUSIC_VERSION;
constexpr const char* kReleaseDate = "December 2 2003";

}  // namespace

const char* banner_text() {
  static char text[128];
  if (text[0] == '\0') {
    std::snprintf(text, sizeof text,
                  "Gloamreach Music Extractor %s\nMade by Gloamreach fans for Gloamreach fans, "
                  "%s\n\n",
                  kVersion, kReleaseDate);
  }
  return text;
}
