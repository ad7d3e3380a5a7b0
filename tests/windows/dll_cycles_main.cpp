// A host that loads linejpeg.dll, writes and reads a colour and a grey image through it and
// unloads it again, a thousand times: the heap blocks the process holds must not grow with
// the cycles (a DLL that kept memory outside its handles would leave it behind each time).
//
// Usage: test_windows_dll_cycles [cycles]   (default 1000)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_support.h"
#include "linejpeg/linejpeg.h"

using namespace hosttest;

namespace {

// The address of an entry point of the loaded module, typed as the header declares it.
template <typename T>
T Resolve(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Bytes in busy blocks of every heap of the process.
int64_t BusyHeapBytes() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    int64_t busy = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) busy += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return busy;
}

// One load, use and unload: a 40 x 24 RGB image (colour conversion both ways) and a grey
// one written to path and read back. False when any step fails.
bool Cycle(const std::string& path, const Bytes& rgb, const Bytes& grey) {
    HMODULE module = LoadLibraryA("linejpeg.dll");
    if (module == nullptr) return false;
    const auto open = Resolve<decltype(&IFFOpen)>(module, "IFFOpen");
    const auto close = Resolve<decltype(&IFFClose)>(module, "IFFClose");
    const auto getLine = Resolve<decltype(&IFFGetLine)>(module, "IFFGetLine");
    const auto putLine = Resolve<decltype(&IFFPutLine)>(module, "IFFPutLine");
    bool ok = open != nullptr && close != nullptr && getLine != nullptr && putLine != nullptr;
    for (int colorType : {IffColorRgb, IffColorGray}) {
        if (!ok) break;
        const Bytes& pixels = colorType == IffColorRgb ? rgb : grey;
        int32_t info[IffInfoWords] = {0, 40, 24, colorType, 8, 1, 0};
        int32_t h = open(path.c_str(), IffModeWrite, info);
        ok = h >= 0 && putLine(h, 24, pixels.data()) == IffOk;
        if (h >= 0) ok = close(h) == IffOk && ok;
        if (!ok) break;
        h = open(path.c_str(), IffModeRead, info);
        Bytes lines(pixels.size());
        ok = h >= 0 && getLine(h, 24, lines.data()) == IffOk;
        if (h >= 0) ok = close(h) == IffOk && ok;
    }
    return FreeLibrary(module) != 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    RunCase("load, use and unload the DLL without growth", [&] {
        const std::string path = ScratchDir() + "cycle.jpg";
        Bytes rgb(40 * 24 * 3), grey(40 * 24);
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + i / 120);
        for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 3);
        // The system DLLs linejpeg.dll imports stay loaded, as in any real host: unloading
        // and reloading them along with it costs wine's loader memory of its own each time.
        HOST_EXPECT(LoadLibraryA("advapi32.dll") != nullptr, "advapi32.dll");
        // The first cycles settle what the process keeps once for any DLL it has loaded.
        for (int i = 0; i < 10; ++i) HOST_EXPECT(Cycle(path, rgb, grey), "warm-up cycle");
        const int64_t before = BusyHeapBytes();
        int failed = 0;
        for (int i = 0; i < cycles; ++i) failed += Cycle(path, rgb, grey) ? 0 : 1;
        const int64_t growth = BusyHeapBytes() - before;
        HOST_EXPECT_EQ(failed, 0, "failed cycles");
        std::printf("  heap growth over %d cycles: %lld bytes\n", cycles,
                    static_cast<long long>(growth));
        // A leak of even one small block per cycle would add tens of kilobytes; the
        // allowance covers the process's own bookkeeping, which does not grow with cycles.
        HOST_EXPECT(growth < 16 * 1024, "the process heap grew with the cycles");
        RemoveScratch();
    });
    return Finish();
}
