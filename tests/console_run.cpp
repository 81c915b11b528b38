// A Windows program for the tests under wine: runs a command in its own console, as
// from a command prompt, and writes what the console held afterwards to a report file.
//   console_run.exe REPORT PROGRAM ARGS...
// Report: "before IN OUT", "during IN OUT" and "after IN OUT" (the console's input
// and output code pages before the run, once the run changed either, and after it),
// then every screen row down to the cursor, in UTF-8. The console starts on code
// page 850, so that a switch to UTF-8 shows.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT kStartCodePage = 850;

std::string utf8(const wchar_t* text, int length) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
  return out;
}

std::wstring command_line(int argc, wchar_t** argv) {
  std::wstring line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += L' ';
    line += L'"';
    line += argv[i];
    line += L'"';
  }
  return line;
}

std::string screen_rows(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return "no screen buffer\n";
  std::string rows;
  std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    ReadConsoleOutputCharacterW(console, &row[0], static_cast<DWORD>(row.size()), COORD{0, y},
                                &got);
    size_t end = got;
    while (end > 0 && row[end - 1] == L' ') --end;
    rows += utf8(row.data(), static_cast<int>(end)) + "\n";
  }
  return rows;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE || !SetConsoleCP(kStartCodePage) ||
      !SetConsoleOutputCP(kStartCodePage)) {
    return 3;
  }
  const UINT in_before = GetConsoleCP(), out_before = GetConsoleOutputCP();

  std::wstring line = command_line(argc, argv);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 4;
  }
  // The code pages the run set, as soon as either leaves its starting value.
  UINT in_during = in_before, out_during = out_before;
  while (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT && in_during == in_before &&
         out_during == out_before) {
    in_during = GetConsoleCP();
    out_during = GetConsoleOutputCP();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  FILE* report = _wfopen(argv[1], L"wb");
  if (report == nullptr) return 5;
  std::fprintf(report, "before %u %u\nduring %u %u\nafter %u %u\n%s", in_before, out_before,
               in_during, out_during, GetConsoleCP(), GetConsoleOutputCP(),
               screen_rows(console).c_str());
  std::fclose(report);
  return static_cast<int>(status);
}
