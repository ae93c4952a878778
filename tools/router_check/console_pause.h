// A double-click on router_check.exe opens a console window of its own that closes the moment
// the program ends, before the player could read the verdict. In that case, and only then, the
// program waits for Enter at the end. Started from a prompt (the console is shared with the
// shell), or with standard input a pipe, a file or nothing, it never waits.
#pragma once

namespace router_check {

// The rule: wait only when this process is the console's only one and standard input is that
// console (a pipe or no input could never bring the Enter).
bool should_wait_for_enter(unsigned long console_processes, bool input_is_console);

// Asks Windows for both facts and waits for Enter (or the end of input) when the rule says so;
// does nothing natively.
void wait_for_enter_if_own_console();

}  // namespace router_check
