// The plug-in's entry: the loader's process-attach notification installs the hooks; every other
// notification changes nothing. The loader always keeps the library.
#include <windows.h>

#include "core/install_hooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) install_hooks();
    return TRUE;
}
