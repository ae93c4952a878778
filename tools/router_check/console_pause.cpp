#include "console_pause.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace router_check {

bool should_wait_for_enter(unsigned long console_processes, bool input_is_console) {
    return console_processes == 1 && input_is_console;
}

void wait_for_enter_if_own_console() {
#ifdef _WIN32
    DWORD processes[2] = {};
    // The count of processes attached to this console: 1 when Explorer made it for us alone.
    const DWORD attached = GetConsoleProcessList(processes, 2);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool input_is_console = input != nullptr && input != INVALID_HANDLE_VALUE &&
                                  GetFileType(input) == FILE_TYPE_CHAR && GetConsoleMode(input, &mode) != 0;
    if (!should_wait_for_enter(attached, input_is_console)) return;
    std::fputs("\npress Enter to close this window\n", stdout);
    std::fflush(stdout);
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
#endif
}

}  // namespace router_check
