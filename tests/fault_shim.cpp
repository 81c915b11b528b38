// Preloaded into the tool by the fault tests: makes one library call fail, named
// by GR_MUSIC_FAULT, and passes every other call through to the real library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char* call) {
  const char* fault = std::getenv("GR_MUSIC_FAULT");
  return fault != nullptr && std::strcmp(fault, call) == 0;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool is_music_file(FILE* stream) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strstr(target, "music.dat") != nullptr;
}

}  // namespace

extern "C" {

void* lame_init() {
  if (failing("lame_init")) return nullptr;
  return real<void* (*)()>("lame_init")();
}

int lame_init_params(void* gfp) {
  if (failing("lame_init_params")) return -1;
  return real<int (*)(void*)>("lame_init_params")(gfp);
}

int lame_encode_buffer(void* gfp, const short* left, const short* right, int samples,
                       unsigned char* out, int out_size) {
  if (failing("lame_encode_buffer")) return -1;
  return real<int (*)(void*, const short*, const short*, int, unsigned char*, int)>(
      "lame_encode_buffer")(gfp, left, right, samples, out, out_size);
}

int lame_encode_flush(void* gfp, unsigned char* out, int out_size) {
  if (failing("lame_encode_flush")) return -1;
  return real<int (*)(void*, unsigned char*, int)>("lame_encode_flush")(gfp, out, out_size);
}

int vorbis_encode_init(void* vi, long channels, long rate, long max_bitrate, long nominal,
                       long min_bitrate) {
  if (failing("vorbis_encode_init")) return -130;  // OV_EIMPL
  return real<int (*)(void*, long, long, long, long, long)>("vorbis_encode_init")(
      vi, channels, rate, max_bitrate, nominal, min_bitrate);
}

int fclose(FILE* stream) {
  static auto real_fclose = real<int (*)(FILE*)>("fclose");
  if (failing("fclose_music") && is_music_file(stream)) {
    real_fclose(stream);
    return EOF;
  }
  return real_fclose(stream);
}

}  // extern "C"
