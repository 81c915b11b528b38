// A Windows program for the tests under wine: runs a command in its own console, as
// from a command prompt, and writes what the console held afterwards to a report file.
//   console_run.exe REPORT PROGRAM ARGS...
// Report: "before IN OUT", "during IN OUT" and "after IN OUT" (the console's input
// and output code pages before the run, during it and after it), then every screen row
// down to the cursor as it was during the run, in UTF-8. The console starts on code page 850, so
// that a switch to UTF-8 shows. The program runs under this one as its debugger, which stops it at
// every call of SetConsoleOutputCP: "during" is read at the last such call after the
// first, where the program gives the console back, or as it exits if it made no such
// call; the screen is read there too, so it holds only what was printed before.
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
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return 4;
  }
  // The function lies where it lies here: the system's libraries load at one address in
  // every process.
  auto* const target = reinterpret_cast<unsigned char*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetConsoleOutputCP"));
  const auto patch = [&](unsigned char byte) {
    DWORD old_protect = 0;
    SIZE_T written = 0;
    const bool done =
        VirtualProtectEx(process.hProcess, target, 1, PAGE_EXECUTE_READWRITE, &old_protect) &&
        WriteProcessMemory(process.hProcess, target, &byte, 1, &written) && written == 1 &&
        VirtualProtectEx(process.hProcess, target, 1, old_protect, &old_protect);
    FlushInstructionCache(process.hProcess, target, 1);
    return done;
  };
  constexpr unsigned char kBreakpoint = 0xcc;
  UINT in_during = in_before, out_during = out_before;
  std::string rows;
  int calls = 0;
  bool loaded = false;
  DWORD stepping = 0;  // the thread run one instruction past the breakpoint, if any
  DWORD status = 0;
  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) return 6;
    DWORD how = DBG_CONTINUE;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      CloseHandle(event.u.CreateProcessInfo.hFile);
    } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      CloseHandle(event.u.LoadDll.hFile);
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
      if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loaded) {
        // The loader's own breakpoint: the program's libraries are in place, its code not run.
        unsigned char own = 0;
        SIZE_T read = 0;
        if (!ReadProcessMemory(process.hProcess, target, &own, 1, &read) || own != *target ||
            !patch(kBreakpoint)) {
          return 7;
        }
        loaded = true;
      } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT &&
                 record.ExceptionAddress == target) {
        if (++calls > 1) {
          in_during = GetConsoleCP();
          out_during = GetConsoleOutputCP();
          rows = screen_rows(console);
        }
        // The call goes on with the function's own first byte, one instruction, then the
        // breakpoint is set again.
        HANDLE thread =
            OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        if (thread == nullptr || !patch(*target) || !GetThreadContext(thread, &context)) return 8;
        context.Rip = reinterpret_cast<DWORD64>(target);
        context.EFlags |= 0x100;  // the trap flag
        if (!SetThreadContext(thread, &context)) return 8;
        CloseHandle(thread);
        stepping = event.dwThreadId;
      } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && event.dwThreadId == stepping) {
        if (!patch(kBreakpoint)) return 9;
        stepping = 0;
      } else {
        how = DBG_EXCEPTION_NOT_HANDLED;
      }
    } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      status = event.u.ExitProcess.dwExitCode;
      if (calls <= 1) {
        in_during = GetConsoleCP();
        out_during = GetConsoleOutputCP();
        rows = screen_rows(console);
      }
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  FILE* report = _wfopen(argv[1], L"wb");
  if (report == nullptr) return 5;
  std::fprintf(report, "before %u %u\nduring %u %u\nafter %u %u\n%s", in_before, out_before,
               in_during, out_during, GetConsoleCP(), GetConsoleOutputCP(), rows.c_str());
  std::fclose(report);
  return static_cast<int>(status);
}
