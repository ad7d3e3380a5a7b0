// The DLL's attach routine. Loading runs nothing of the library's own: the handle table is
// static data that starts empty, and the colour tables are built by the first image that
// needs them. Unloading releases nothing: handles still open and the process-wide tables
// belong to a process that is going away (or that unloads the library without closing its
// handles), and freeing heap blocks under the loader lock is not safe.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
