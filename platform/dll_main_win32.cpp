// The DLL's attach routine. Loading runs nothing of the library's own: the handle table is
// static data that starts empty, and the colour tables are read-only data computed by the
// compiler. Unloading releases nothing: the library keeps no heap blocks outside its handles,
// and handles still open belong to a process that is going away (or that unloads the
// library without closing them); freeing heap blocks under the loader lock is not safe.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
