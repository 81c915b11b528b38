// Preloaded into the tool by the fault tests: makes one library call fail, named
// by GR_MUSIC_FAULT, and passes every other call through to the real library.
// With GR_MUSIC_FAULT_TRACK=N only the call made for track N fails, whichever
// order the tracks are encoded in. Other variables make the run observable or
// steer its timing, for faults that change no byte of a run left to chance:
//   GR_MUSIC_THREAD_LOG=path   a line per thread the tool starts, appended to path
//   GR_MUSIC_CLOCK=seconds     what time() returns
//   GR_MUSIC_SEEK_WAIT_MS=ms   the first seek of the music file on a worker (for track
//                              GR_MUSIC_FAULT_TRACK, if set) waits up to ms for a seek
//                              of another thread before it returns
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

bool failing(const char* call) {
  const char* fault = std::getenv("GR_MUSIC_FAULT");
  return fault != nullptr && std::strcmp(fault, call) == 0;
}

int fault_track() {
  const char* track = std::getenv("GR_MUSIC_FAULT_TRACK");
  return track != nullptr ? std::atoi(track) : 0;
}

// The track the calling worker encodes, by the name it gave its thread, or 0 on
// the tool's own thread.
int worker_track() {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  int track = 0;
  return std::sscanf(name, "encode track %d", &track) == 1 ? track : 0;
}

// The tool's own thread encodes the tracks in turn, so there the nth call of a
// once-per-track function is track n's.
int track_of_once_per_track_call(std::atomic<int>& calls) {
  const int ordinal = ++calls;
  const int track = worker_track();
  return track != 0 ? track : ordinal;
}

// Encoder handles, by the track number their tag was given.
std::mutex handles_lock;
std::map<void*, int> handle_tracks;

int track_of_handle(void* gfp) {
  std::lock_guard<std::mutex> hold(handles_lock);
  const auto found = handle_tracks.find(gfp);
  return found != handle_tracks.end() ? found->second : 0;
}

bool failing_for(const char* call, int track) {
  return failing(call) && (fault_track() == 0 || fault_track() == track);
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

// With GR_MUSIC_ONE_OPEN set, opening the music file a second time ends the
// process: every read must go through the stream that passed the integrity test.
std::atomic<int> music_opens{0};

void note_open(const char* path) {
  if (std::getenv("GR_MUSIC_ONE_OPEN") == nullptr || std::strstr(path, "music.dat") == nullptr) {
    return;
  }
  if (++music_opens > 1) {
    static const char kMessage[] = "fault shim: music.dat opened a second time\n";
    write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(99);
  }
}

// Seeks of the music file so far, and whether a worker has waited after one.
std::atomic<int> music_seeks{0};
std::atomic<bool> seek_waited{false};

// Without the reader's lock another worker's seek lands between this seek and
// its read; with the lock none can, and the wait runs out.
void after_music_seek(FILE* stream) {
  const char* wait_ms = std::getenv("GR_MUSIC_SEEK_WAIT_MS");
  if (wait_ms == nullptr || !is_music_file(stream)) return;
  const int seek = ++music_seeks;
  const int track = worker_track();
  if (track == 0 || (fault_track() != 0 && track != fault_track())) return;
  if (seek_waited.exchange(true)) return;
  // Polled rather than waited on a condition: the shim is not built for the thread sanitizer.
  for (int waited = 0; waited < std::atoi(wait_ms) && music_seeks == seek; ++waited) {
    usleep(1000);
  }
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static auto real_create =
      real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const char* log = std::getenv("GR_MUSIC_THREAD_LOG");
  if (log != nullptr) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      static const char kLine[] = "thread\n";
      if (write(fd, kLine, sizeof kLine - 1) < 0) _exit(98);
      close(fd);
    }
  }
  return real_create(thread, attr, start, arg);
}

time_t time(time_t* at) {
  const char* clock = std::getenv("GR_MUSIC_CLOCK");
  if (clock == nullptr) return real<time_t (*)(time_t*)>("time")(at);
  const time_t pinned = static_cast<time_t>(std::atoll(clock));
  if (at != nullptr) *at = pinned;
  return pinned;
}

int fseek(FILE* stream, long offset, int whence) {
  static auto real_fseek = real<int (*)(FILE*, long, int)>("fseek");
  const int result = real_fseek(stream, offset, whence);
  after_music_seek(stream);
  return result;
}

FILE* fopen(const char* path, const char* mode) {
  note_open(path);
  return real<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  note_open(path);
  return real<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

void* lame_init() {
  static std::atomic<int> calls{0};
  if (failing_for("lame_init", track_of_once_per_track_call(calls))) return nullptr;
  return real<void* (*)()>("lame_init")();
}

int id3tag_set_track(void* gfp, const char* track) {
  {
    std::lock_guard<std::mutex> hold(handles_lock);
    handle_tracks[gfp] = std::atoi(track);
  }
  return real<int (*)(void*, const char*)>("id3tag_set_track")(gfp, track);
}

int lame_init_params(void* gfp) {
  if (failing_for("lame_init_params", track_of_handle(gfp))) return -1;
  return real<int (*)(void*)>("lame_init_params")(gfp);
}

int lame_encode_buffer(void* gfp, const short* left, const short* right, int samples,
                       unsigned char* out, int out_size) {
  if (failing_for("lame_encode_buffer", track_of_handle(gfp))) return -1;
  return real<int (*)(void*, const short*, const short*, int, unsigned char*, int)>(
      "lame_encode_buffer")(gfp, left, right, samples, out, out_size);
}

int lame_encode_flush(void* gfp, unsigned char* out, int out_size) {
  if (failing_for("lame_encode_flush", track_of_handle(gfp))) return -1;
  return real<int (*)(void*, unsigned char*, int)>("lame_encode_flush")(gfp, out, out_size);
}

int vorbis_encode_init(void* vi, long channels, long rate, long max_bitrate, long nominal,
                       long min_bitrate) {
  static std::atomic<int> calls{0};
  if (failing_for("vorbis_encode_init", track_of_once_per_track_call(calls))) {
    return -130;  // OV_EIMPL
  }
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
