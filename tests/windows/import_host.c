/* A C host linked against the import library (liblinejpeg.dll.a) instead of loading the
 * DLL by hand: the public header must compile as C, and the import library must resolve
 * the six names to the DLL's exports with the same calling convention. */
#include <stdio.h>

#include "linejpeg/linejpeg.h"

static int failures = 0;

static void Expect(int actual, int expected, const char* what) {
    if (actual != expected) {
        printf("    %s: got %d, expected %d\n", what, actual, expected);
        ++failures;
    }
}

int main(void) {
    int32_t info[IffInfoWords] = {0};
    int32_t lineBytes = 0;
    Expect(IFFOpen("Z:\\no such directory\\missing.jpg", IffModeRead, info), -IffErrOpenFailed,
           "IFFOpen of a missing file");
    Expect(IFFClose(0), IffErrInvalid, "IFFClose of an empty slot");
    Expect(IFFGetLine(0, 1, info), IffErrInvalid, "IFFGetLine of an empty slot");
    Expect(IFFPutLine(0, 1, info), IffErrInvalid, "IFFPutLine of an empty slot");
    Expect(IFFSeek(0, 0), IffErrInvalid, "IFFSeek of an empty slot");
    Expect(IFFControl(0, IffCtlGetLineBytes, 0, 0, &lineBytes), IffErrInvalid,
           "IFFControl of an empty slot");
    printf("%s ImportLibraryResolvesTheSixEntryPoints\n", failures == 0 ? "[ OK ]" : "[FAIL]");
    printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
    return failures == 0 ? 0 : 1;
}
