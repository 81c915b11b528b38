// Entry point: banner, argument checks, the integrity gate, then the extraction run.
#include <cstdio>
#include <cstdlib>

#include "driver/banner.h"
#include "extract/extraction.h"
#include "integrity/music_check.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

StreamBuffer music_buffer;

#ifdef _WIN32
// Arguments arrive in UTF-8 (the manifest's code page); the console is told so that a
// path it echoes reads right, and gets its own code page back when the program ends.
UINT console_code_page = 0;

void restore_console_code_page() { SetConsoleOutputCP(console_code_page); }

void use_utf8_console() {
  console_code_page = GetConsoleOutputCP();
  if (console_code_page != 0 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restore_console_code_page);
  }
}
#else
void use_utf8_console() {}
#endif

void print_banner() { std::fputs(banner_text(), stdout); }

[[noreturn]] void print_usage_and_exit() {
  std::puts("Usage : GR_MUSIC ouput_format musicdat_location\n");
  std::puts("Possible output formats : WAV OGG and MP3");
  std::puts("Read the Usage.txt file for detailed instructions and examples.");
  std::exit(-1);
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_console();
  print_banner();
  if (argc != 3) print_usage_and_exit();

  const char* format_word = argv[1];
  const char* path = argv[2];
  OutputFormat format;
  if (!find_output_format(format_word, &format)) {
    std::printf("ERROR: \"%s\" is an invalid format.\n", format_word);
    std::exit(1);
  }

  FILE* music = std::fopen(path, "rb");
  if (music == nullptr) {
    std::printf(kMusicOpenFailure, path);
    std::exit(-1);
  }
  use_stream_buffer(music, music_buffer);
  check_music_file(music, path);
  const ExtractionResult result = run_extraction(music, format);

  if (std::fclose(music) != 0) {
    std::puts("ERROR: Error closing the file");
    std::exit(-1);
  }
  std::fputs(kFinishedText, stdout);
  // Success is reported only when every output file was closed cleanly.
  if (result.close_failed) std::exit(-1);
  return 0;
}
