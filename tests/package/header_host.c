/* The public header as strict C and C++ hosts compile it (see tests.cmake): every macro and
 * the inline result name in use, no warning allowed. */
#include <linejpeg/linejpeg.h>

int main(void) {
    const char* meaning = LINEJPEG_VERSION_STRING;
    const char* name = IffResultName(-IffErrBadData, &meaning);
    return name[0] == 'I' && meaning[0] != '\0' && LINEJPEG_VERSION_MAJOR >= 0 &&
                   LINEJPEG_VERSION_MINOR >= 0 && LINEJPEG_VERSION_PATCH >= 0
               ? 0
               : 1;
}
