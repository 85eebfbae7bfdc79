/* A stand-in for a Windows game: writes what it was started with to the file
   named by QM_FAKE_GAME_OUT (a Linux path under Wine, or a Windows path), then
   stays alive for QM_FAKE_GAME_LINGER seconds (default 0), or until the file
   named by QM_FAKE_GAME_STOP exists, whichever comes first.

   Record, UTF-8, one item a line:
     pid=<process id>
     cwd=<current directory>
     tag=<the value of QM_FAKE_GAME_TAG, to show the environment came through>
     cmdline=<the raw command line>
     arg=<each argument as the C runtime split it, argv[0] left out>
     END
   The record is written to a sibling temporary file and renamed into place, so
   a reader never sees half of it. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static char *utf8(const wchar_t *w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char *s = (char *)malloc(n > 0 ? (size_t)n : 1);
    if (n <= 0) { s[0] = 0; return s; }
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    return s;
}

static void put(HANDLE h, const char *key, const wchar_t *value) {
    DWORD done;
    char *v = utf8(value);
    WriteFile(h, key, (DWORD)strlen(key), &done, NULL);
    WriteFile(h, v, (DWORD)strlen(v), &done, NULL);
    WriteFile(h, "\n", 1, &done, NULL);
    free(v);
}

/* A Linux absolute path is reached through Wine's Z: drive. */
static wchar_t *windows_path(const wchar_t *p) {
    size_t n = wcslen(p);
    wchar_t *out = (wchar_t *)malloc((n + 3) * sizeof(wchar_t));
    size_t at = 0;
    if (p[0] == L'/') { out[at++] = L'Z'; out[at++] = L':'; }
    for (size_t i = 0; i < n; ++i) out[at++] = p[i] == L'/' ? L'\\' : p[i];
    out[at] = 0;
    return out;
}

int wmain(int argc, wchar_t **argv) {
    wchar_t out_env[4096], linger[64];
    DWORD got = GetEnvironmentVariableW(L"QM_FAKE_GAME_OUT", out_env, 4096);
    if (got > 0 && got < 4096) {
        wchar_t *target = windows_path(out_env);
        size_t n = wcslen(target);
        wchar_t *tmp = (wchar_t *)malloc((n + 5) * sizeof(wchar_t));
        wcscpy(tmp, target);
        wcscat(tmp, L".tmp");
        HANDLE h = CreateFileW(tmp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            wchar_t pid[32], cwd[4096];
            wsprintfW(pid, L"%lu", (unsigned long)GetCurrentProcessId());
            put(h, "pid=", pid);
            DWORD c = GetCurrentDirectoryW(4096, cwd);
            put(h, "cwd=", (c > 0 && c < 4096) ? cwd : L"");
            wchar_t tag[1024];
            DWORD t = GetEnvironmentVariableW(L"QM_FAKE_GAME_TAG", tag, 1024);
            put(h, "tag=", (t > 0 && t < 1024) ? tag : L"");
            put(h, "cmdline=", GetCommandLineW());
            for (int i = 1; i < argc; ++i) put(h, "arg=", argv[i]);
            DWORD done;
            WriteFile(h, "END\n", 4, &done, NULL);
            CloseHandle(h);
            MoveFileExW(tmp, target, MOVEFILE_REPLACE_EXISTING);
        }
    }
    got = GetEnvironmentVariableW(L"QM_FAKE_GAME_LINGER", linger, 64);
    long seconds = (got > 0 && got < 64) ? wcstol(linger, NULL, 10) : 0;
    wchar_t stop_env[4096];
    got = GetEnvironmentVariableW(L"QM_FAKE_GAME_STOP", stop_env, 4096);
    wchar_t *stop = (got > 0 && got < 4096) ? windows_path(stop_env) : NULL;
    for (long waited = 0; waited < seconds * 1000; waited += 50) {
        if (stop && GetFileAttributesW(stop) != INVALID_FILE_ATTRIBUTES) break;
        Sleep(50);
    }
    return 0;
}
