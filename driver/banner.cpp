#include "driver/banner.h"

#include <cstdio>

namespace {

constexpr const char* kVersion = "v1.1";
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
