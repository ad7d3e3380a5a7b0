// Resource bounds: a tiny file that declares the largest frame opens and delivers lines
// with heap memory in proportion to a few stripes of its width, not to its area.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "hardening/decode_run.h"
#include "platform/platform.h"
#include "support/jpeg_builder.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINEJPEG_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LINEJPEG_TEST_ASAN 1
#endif
#if defined(LINEJPEG_TEST_ASAN)
// From the AddressSanitizer runtime, whose allocator replaces malloc.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace linejpeg {
namespace {

// Bytes currently allocated from the C heap (both of the library's heaps come from it).
int64_t HeapBytesInUse() {
#if defined(LINEJPEG_TEST_ASAN)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

struct Peak {
    int64_t bytes = 0;
    int64_t blocks = 0;
};

// Opens the file, reads `lines` lines and measures the heap while the handle is open.
Peak MeasureOpen(const test::Bytes& jpeg, uint32_t lines, int32_t* width, int32_t* height) {
    const int64_t bytesBefore = HeapBytesInUse();
    const int64_t blocksBefore = platform::GetHeapStats().liveBlocks;
    test::MemoryFile file(jpeg);
    int32_t info[IffInfoWords] = {};
    const int32_t h = file.Open(IffModeRead, info);
    EXPECT_GE(h, 0);
    if (h < 0) return {};
    *width = info[IffInfoWidth];
    *height = info[IffInfoHeight];
    const size_t lineBytes =
        static_cast<size_t>(info[IffInfoWidth]) * (info[IffInfoColorType] == IffColorRgb ? 3 : 1);
    std::vector<uint8_t> buffer(lineBytes);
    for (uint32_t i = 0; i < lines; ++i) EXPECT_EQ(IFFGetLine(h, 1, buffer.data()), IffOk);
    Peak peak{HeapBytesInUse() - bytesBefore - static_cast<int64_t>(buffer.size()),
              platform::GetHeapStats().liveBlocks - blocksBefore};
    EXPECT_EQ(IFFClose(h), IffErrDataEnded);  // a few bytes of data for the whole frame
    EXPECT_EQ(platform::GetHeapStats().liveBlocks, blocksBefore);
    return peak;
}

TEST(ResourceBounds, LargestFrameNeedsOnlyAFewStripes) {
    struct Case {
        const char* name;
        test::JpegFile file;
        int64_t stripeBytes;  // one stripe of every component at full width
    };
    test::JpegFile grey;
    grey.width = grey.height = 65535;
    grey.data = test::ZeroData(4);
    grey.eoi = false;
    test::JpegFile colour = test::ColourFile(65535, 65535, 2, 2, 1);
    colour.data = test::NoiseData(64, 2);
    colour.eoi = false;
    const Case cases[] = {{"grey", grey, 65536LL * 8}, {"YCbCr 4:2:0", colour, 65536LL * 16 * 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int32_t width = 0, height = 0;
        const Peak peak = MeasureOpen(test::BuildJpeg(k.file), 40, &width, &height);
        EXPECT_EQ(width, 65535);
        EXPECT_EQ(height, 65535);
        // The whole image would be 4 GiB (grey) or 12 GiB (RGB); the working set is the
        // stream buffer, a stripe of coefficient blocks and a few stripes of samples.
        EXPECT_LT(peak.bytes, 8 * k.stripeBytes + (1 << 20)) << peak.bytes;
        EXPECT_LT(peak.blocks, 200);
        RecordProperty(std::string(k.name) + " heap bytes", std::to_string(peak.bytes));
    }
}

}  // namespace
}  // namespace linejpeg
