// Sends the program's window the two messages of a session's end, as Windows does at
// a shutdown or Restart Manager does for an installer, and writes down how long the
// program took to answer WM_ENDSESSION (the time it takes out the block in) and how long
// until its process had ended, both from the moment WM_ENDSESSION was sent, as
// "ANSWER_MS ENDED_MS"; ENDED_MS is -1 when it had not ended within a minute. With
// "holdlock" it first takes the lock that every copy of the program holds around a
// rewrite of the hosts file, as another copy at work would, and keeps it until the answer.
// "logoff" and "closeapp" set ENDSESSION_LOGOFF and ENDSESSION_CLOSEAPP in lParam.
// With "close" it chooses the menu's Close instead (WM_COMMAND 1) and asks the window
// with WM_NULL until the process has ended, as Windows does to tell whether a window
// hangs: ANSWER_MS is then the longest wait for an answer, -1 when one took over 5 s.
//   send_end_session OUTPUT_FILE [logoff] [closeapp] [holdlock] [close]

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    LPARAM reason = 0;
    bool hold_lock = false;
    bool close = false;
    for (int i = 2; i < argc; ++i) {
        close = close || std::wcscmp(argv[i], L"close") == 0;
        reason |= std::wcscmp(argv[i], L"logoff") == 0 ? ENDSESSION_LOGOFF : 0;
        reason |= std::wcscmp(argv[i], L"closeapp") == 0 ? ENDSESSION_CLOSEAPP : 0;
        hold_lock = hold_lock || std::wcscmp(argv[i], L"holdlock") == 0;
    }
    HANDLE lock = nullptr;
    if (hold_lock) {
        lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                          L"Global\\HalvaneQuindle.HostsFile");
        if (lock == nullptr || WaitForSingleObject(lock, 60000) != WAIT_OBJECT_0) {
            return 7;
        }
    }
    const HWND window = FindWindowW(L"HalvaneQuindle", nullptr);
    if (window == nullptr) {
        return 3;
    }
    DWORD program_id = 0;
    GetWindowThreadProcessId(window, &program_id);
    const HANDLE program = OpenProcess(SYNCHRONIZE, FALSE, program_id);
    if (program == nullptr) {
        return 3;
    }
    LARGE_INTEGER frequency{}, start{}, end{}, ended{};
    QueryPerformanceFrequency(&frequency);
    const auto milliseconds = [&](const LARGE_INTEGER& at) {
        return static_cast<double>(at.QuadPart - start.QuadPart) * 1000.0 /
               static_cast<double>(frequency.QuadPart);
    };
    DWORD_PTR answer = 0;
    double answer_ms = 0;
    if (close) {
        QueryPerformanceCounter(&start);
        if (!PostMessageW(window, WM_COMMAND, 1, 0)) {
            return 5;
        }
        // A window gone with its process answers nothing, and hangs no one.
        while (WaitForSingleObject(program, 0) == WAIT_TIMEOUT && IsWindow(window)) {
            LARGE_INTEGER asked{}, answered_at{};
            QueryPerformanceCounter(&asked);
            const bool answered =
                SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &answer) != 0;
            QueryPerformanceCounter(&answered_at);
            if (!answered && IsWindow(window)) {
                answer_ms = -1;
                break;
            }
            const double took = milliseconds(answered_at) - milliseconds(asked);
            answer_ms = took > answer_ms ? took : answer_ms;
            Sleep(20);
        }
        if (lock != nullptr) {
            ReleaseMutex(lock);
        }
    } else {
        if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, reason, SMTO_ABORTIFHUNG, 60000,
                                 &answer)) {
            return 4;
        }
        QueryPerformanceCounter(&start);
        const bool answered = SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, reason,
                                                  SMTO_ABORTIFHUNG, 60000, &answer) != 0;
        QueryPerformanceCounter(&end);
        if (lock != nullptr) {
            ReleaseMutex(lock);
        }
        if (!answered) {
            return 5;
        }
        answer_ms = milliseconds(end);
    }
    const bool program_ended = WaitForSingleObject(program, 60000) == WAIT_OBJECT_0;
    QueryPerformanceCounter(&ended);
    CloseHandle(program);
    FILE* output = _wfopen(argv[1], L"w");
    if (output == nullptr) {
        return 6;
    }
    std::fprintf(output, "%.0f %.0f\n", answer_ms, program_ended ? milliseconds(ended) : -1.0);
    std::fclose(output);
    return 0;
}
