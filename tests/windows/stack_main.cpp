// Every entry point called with the stack misaligned by 4, 8 and 12 bytes, as hosts built
// with other compilers call (32-bit Windows promises only 4-byte alignment), at every
// kernel level the CPU offers: encodes and decodes must give the same bytes as with an
// aligned stack, and nothing may fault on an aligned vector spill. Linked from the static
// library, whose objects are the DLL's, so that the kernel level can be lowered.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "host_support.h"
#include "linejpeg/linejpeg.h"
#include "platform/cpu_features.h"

using namespace hosttest;
namespace platform = linejpeg::platform;

// Calls fn (a cdecl function of count 32-bit arguments, at most 8) with the stack pointer
// at the call congruent to shift modulo 16, and returns its result.
extern "C" int32_t CallShifted(const void* fn, uint32_t shift, const uint32_t* args,
                               uint32_t count);
asm(R"(
    .text
    .globl _CallShifted
_CallShifted:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 8(%ebp), %eax
    movl 16(%ebp), %esi
    movl 20(%ebp), %ecx
    leal -64(%esp), %edi
    andl $-16, %edi
    addl 12(%ebp), %edi
    xorl %edx, %edx
1:  cmpl %ecx, %edx
    jae 2f
    movl (%esi,%edx,4), %ebx
    movl %ebx, (%edi,%edx,4)
    incl %edx
    jmp 1b
2:  movl %edi, %esp
    call *%eax
    leal -12(%ebp), %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

namespace {

uint32_t gShift = 0;

template <typename... Args>
int32_t Call(const void* fn, Args... args) {
    const uint32_t words[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(args))...};
    return CallShifted(fn, gShift, words, sizeof...(Args));
}
uint32_t* Ptr(const void* p) {
    return reinterpret_cast<uint32_t*>(const_cast<void*>(p));
}
uint32_t* Int(int32_t v) {
    return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(v)));
}
const void* Fn(auto* f) {
    return reinterpret_cast<const void*>(f);
}

// A photo-like test image with edges: a gradient, a few hard steps and some noise.
Image TestImage(int32_t width, int32_t height, int32_t channels) {
    Image image{width, height, channels, Bytes(static_cast<size_t>(width) * height * channels)};
    uint32_t noise = 12345;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                noise = noise * 1103515245u + 12345u;
                const int v = (x * 3 + y * (c + 1)) % 256 + ((x / 9 + y / 7) % 2) * 60 +
                              static_cast<int>((noise >> 24) % 24);
                image.pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>(v > 255 ? 255 : v);
            }
        }
    }
    return image;
}

struct Result {
    Bytes encoded;
    Bytes decoded;  // every line, then line 3 again after a seek back
};

// Encodes image to path and decodes it back, every call through CallShifted.
Result RoundTrip(const Image& image, const std::string& path, const std::string& label) {
    Result r;
    int32_t info[IffInfoWords] = {
        0, image.width, image.height, image.channels == 1 ? IffColorGray : IffColorRgb, 8, 1, 0};
    int32_t h = Call(Fn(IFFOpen), Ptr(path.c_str()), Int(IffModeWrite), Ptr(info));
    HOST_EXPECT_EQ(h, 0, label + " open for writing");
    if (h < 0) return r;
    HOST_EXPECT_EQ(
        Call(Fn(IFFControl), Int(h), Int(IffCtlJpegQuality), Int(90), Int(0), Ptr(nullptr)), IffOk,
        label + " quality");
    const size_t stride = static_cast<size_t>(image.width) * image.channels;
    HOST_EXPECT_EQ(Call(Fn(IFFPutLine), Int(h), Int(3), Ptr(image.pixels.data())), IffOk,
                   label + " first lines");
    for (int32_t y = 3; y < image.height; ++y) {
        HOST_EXPECT_EQ(Call(Fn(IFFPutLine), Int(h), Int(1), Ptr(image.pixels.data() + stride * y)),
                       IffOk, label + " line");
    }
    HOST_EXPECT_EQ(Call(Fn(IFFClose), Int(h)), IffOk, label + " close after writing");
    HOST_EXPECT(ReadWholeFile(path, &r.encoded), label + " written file unreadable");

    int32_t readInfo[IffInfoWords] = {};
    h = Call(Fn(IFFOpen), Ptr(path.c_str()), Int(IffModeRead), Ptr(readInfo));
    HOST_EXPECT_EQ(h, 0, label + " open for reading");
    if (h < 0) return r;
    int16_t lineBytes = 0;
    HOST_EXPECT_EQ(
        Call(Fn(IFFControl), Int(h), Int(IffCtlGetLineBytes), Int(0), Int(0), Ptr(&lineBytes)),
        IffOk, label + " line bytes");
    HOST_EXPECT_EQ(lineBytes, static_cast<int64_t>(stride), label + " line bytes");
    r.decoded.assign(stride * (image.height + 1), 0);
    HOST_EXPECT_EQ(Call(Fn(IFFGetLine), Int(h), Int(image.height), Ptr(r.decoded.data())), IffOk,
                   label + " lines");
    HOST_EXPECT_EQ(Call(Fn(IFFSeek), Int(h), Int(3)), IffOk, label + " seek back");
    HOST_EXPECT_EQ(
        Call(Fn(IFFGetLine), Int(h), Int(1), Ptr(r.decoded.data() + stride * image.height)), IffOk,
        label + " line after the seek");
    HOST_EXPECT_EQ(Call(Fn(IFFClose), Int(h)), IffOk, label + " close after reading");
    return r;
}

void EveryEntryPointAtEveryAlignment() {
    const std::string dir = ScratchDir();
    HOST_EXPECT(!dir.empty(), "no scratch directory");
    struct Shape {
        int32_t width, height, channels;
    };
    const Shape shapes[] = {{97, 35, 3}, {64, 16, 3}, {131, 21, 1}};
    const uint32_t detected = platform::CpuFeaturesDetected();
    for (const platform::CpuLevel& cpu : platform::kCpuLevels) {
        if ((detected & cpu.mask) != cpu.mask) continue;
        platform::SetCpuFeatureLimit(cpu.mask);
        const std::string level = cpu.name;
        for (const Shape& s : shapes) {
            const Image image = TestImage(s.width, s.height, s.channels);
            gShift = 0;
            const std::string name = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                     "x" + std::to_string(s.channels);
            const Result aligned = RoundTrip(image, dir + "aligned.jpg", level + " " + name);
            for (uint32_t shift : {4u, 8u, 12u}) {
                gShift = shift;
                const std::string label = level + " " + name + " shift " + std::to_string(shift);
                const Result shifted = RoundTrip(image, dir + "shifted.jpg", label);
                HOST_EXPECT(shifted.encoded == aligned.encoded, label + ": encoded bytes differ");
                HOST_EXPECT(shifted.decoded == aligned.decoded, label + ": decoded lines differ");
            }
        }
    }
    platform::SetCpuFeatureLimit(platform::kCpuAll);
    gShift = 0;
}

}  // namespace

int main() {
    RunCase("EveryEntryPointAtEveryStackAlignment", EveryEntryPointAtEveryAlignment);
    RemoveScratch();
    return Finish();
}
