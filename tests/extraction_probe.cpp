// Runs the extraction run alone on any file, for tests of the run's own read errors.
//   extraction_probe FORMAT PATH
#include <cstdio>

#include "extract/extraction.h"

int main(int argc, char** argv) {
  OutputFormat format;
  if (argc != 3 || !find_output_format(argv[1], &format)) return 2;
  FILE* music = std::fopen(argv[2], "rb");
  if (music == nullptr) return 3;
  const ExtractionResult result = run_extraction(music, format);
  std::fclose(music);
  return result.close_failed ? 4 : 0;
}
