// The Windows library entry: keeps the module instance handle for the editor.
//
// It is called by the loader for every attach and detach of a process or thread and always
// answers TRUE; it does nothing else, so it never calls into another library from inside the
// loader lock.
#include <windows.h>

#include "plugin/module_instance.h"

HINSTANCE moduleInstance = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD /*reason*/, LPVOID /*reserved*/) {
    moduleInstance = instance;
    return TRUE;
}
