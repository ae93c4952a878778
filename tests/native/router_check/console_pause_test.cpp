// When router_check waits for Enter at its end: only in a console of its own whose input is
// that console (a double-click), never at a prompt or with input from a pipe or nothing.
#include <gtest/gtest.h>

#include "console_pause.h"

namespace {

TEST(ConsolePause, WaitsOnlyInItsOwnConsoleReadingThatConsole) {
    struct Case {
        unsigned long processes;  // attached to the console
        bool input_is_console;
        bool waits;
    } const cases[] = {
        {1, true, true},    // a double-click in Explorer
        {1, false, false},  // its own console, input a pipe or a file
        {2, true, false},   // started from a prompt: the shell shares the console
        {3, true, false},
        {0, false, false},  // no console at all
        {0, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(router_check::should_wait_for_enter(c.processes, c.input_is_console), c.waits)
            << c.processes << " " << c.input_is_console;
}

}  // namespace
