/*
 * A minimal host of linejpeg: decodes a JPEG to a binary PGM/PPM, or encodes a binary
 * PGM/PPM (maximum value 255) to a JPEG, one scan line at a time.
 *
 *   linejpeg_example decode IN.jpg OUT.pnm
 *   linejpeg_example encode IN.pnm OUT.jpg [QUALITY]
 */
#include <linejpeg/linejpeg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Converts one image per run, in either direction, holding a single scan line in memory. Main
   picks the direction from the first argument, and the chosen function opens both ends, sizes the
   line buffer from width and channels, then moves lines from top to bottom. A failed line ends the
   loop but not the function, so the handle, the file and the buffer are still released, and the
   close result counts towards the exit status. */
static int Decode(const char* in, const char* out) {
    int32_t info[IffInfoWords] = {0};
    int32_t handle = IFFOpen(in, IffModeRead, info);
    if (handle < 0) {
        fprintf(stderr, "%s: IFFOpen failed with code %d\n", in, (int)-handle);
        return 1;
    }
    int32_t width = info[IffInfoWidth], height = info[IffInfoHeight];
    int channels = info[IffInfoColorType] == IffColorRgb ? 3 : 1;
    /* One byte per sample with no row padding: 640 RGB pixels take 1920 bytes, 640 gray ones 640. */
    size_t lineBytes = (size_t)width * (size_t)channels;
    unsigned char* line = malloc(lineBytes);
    FILE* f = fopen(out, "wb");
    int ok = line != NULL && f != NULL;
    if (ok) fprintf(f, "P%c\n%d %d\n255\n", channels == 3 ? '6' : '5', (int)width, (int)height);
    for (int32_t y = 0; ok && y < height; ++y) {
        int32_t r = IFFGetLine(handle, 1, line);
        if (r != IffOk) {
            fprintf(stderr, "%s: IFFGetLine failed with code %d\n", in, (int)r);
            ok = 0;
        } else if (fwrite(line, 1, lineBytes, f) != lineBytes) {
            ok = 0;
        }
    }
    int32_t closed = IFFClose(handle); /* IffErrDataEnded: the file was cut short */
    /* Buffered output may reach the disk only here, so a failed fclose also fails the run. */
    if (f != NULL && fclose(f) != 0) ok = 0;
    free(line);
    if (closed != IffOk) fprintf(stderr, "%s: IFFClose returned %d\n", in, (int)closed);
    return ok && closed == IffOk ? 0 : 1;
}

static int Encode(const char* in, const char* out, int quality) {
    FILE* f = fopen(in, "rb");
    char magic[3] = {0};
    int width = 0, height = 0, maxval = 0;
    /* %2s fills magic with two characters and its terminator. The fgetc takes the one whitespace
       byte after the maximum value; left unread, it would shift every sample by one byte. */
    if (f == NULL || fscanf(f, "%2s %d %d %d", magic, &width, &height, &maxval) != 4 ||
        fgetc(f) == EOF || (strcmp(magic, "P5") != 0 && strcmp(magic, "P6") != 0) ||
        maxval != 255 || width < 1 || width > 65535 || height < 1 || height > 65535) {
        fprintf(stderr, "%s: not a binary PGM/PPM with maximum value 255\n", in);
        if (f != NULL) fclose(f);
        return 1;
    }
    int channels = magic[1] == '6' ? 3 : 1;
    int32_t info[IffInfoWords] = {0, width, height, channels == 3 ? IffColorRgb : IffColorGray,
                                  8, 1,     0};
    int32_t handle = IFFOpen(out, IffModeWrite, info);
    if (handle < 0) {
        fprintf(stderr, "%s: IFFOpen failed with code %d\n", out, (int)-handle);
        fclose(f);
        return 1;
    }
    /* Quality 0, from a missing or non-numeric argument, leaves the library's own setting in
       place. */
    if (quality > 0) (void)IFFControl(handle, IffCtlJpegQuality, quality, 0, NULL);
    size_t lineBytes = (size_t)width * (size_t)channels;
    unsigned char* line = malloc(lineBytes);
    int ok = line != NULL;
    for (int y = 0; ok && y < height; ++y) {
        if (fread(line, 1, lineBytes, f) != lineBytes) {
            fprintf(stderr, "%s: truncated\n", in);
            ok = 0;
        } else if (IFFPutLine(handle, 1, line) != IffOk) {
            ok = 0;
        }
    }
    /* Also runs after a failed line, to give the handle back; ok keeps that failure even when the
       close succeeds. */
    int32_t closed = IFFClose(handle); /* writes the end of the file */
    fclose(f);
    free(line);
    if (closed != IffOk) fprintf(stderr, "%s: IFFClose returned %d\n", out, (int)closed);
    return ok && closed == IffOk ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "decode") == 0) return Decode(argv[2], argv[3]);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "encode") == 0) {
        return Encode(argv[2], argv[3], argc == 5 ? atoi(argv[4]) : 0);
    }
    fprintf(stderr, "usage: %s decode IN.jpg OUT.pnm | encode IN.pnm OUT.jpg [QUALITY]\n", argv[0]);
    return 2;
}
