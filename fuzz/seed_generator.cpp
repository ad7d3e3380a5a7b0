// Writes the fuzz seed corpora: seed_generator DECODE_DIR ENCODE_DIR [FIXTURE_DIR].
// Decode seeds are files written by our own encoder (grey and RGB, several sizes and
// qualities) and hand-built files that reach restart markers, multi-scan decoding, SOF1
// with 16-bit tables, unusual sampling factors and fill bytes; the JPEG files of
// FIXTURE_DIR, when given and present, are copied as well. Encode seeds are option
// headers for the encode target followed by a few pixel bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/jpeg_builder.h"

namespace {

using linejpeg::test::Bytes;
namespace test = linejpeg::test;
namespace fs = std::filesystem;

int gWritten = 0;

void Save(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ++gWritten;
}

// Encodes a synthetic image through the entry points; empty when the encoder refuses.
Bytes Encode(int32_t width, int32_t height, bool rgb, int quality, uint32_t seed) {
    using namespace linejpeg::fuzz;
    FuzzFile file;
    InitFile(&file);
    int32_t info[IffInfoWords] = {0, width, height, rgb ? IffColorRgb : IffColorGray, 8, 1, 0};
    const int32_t h = IFFOpen(&file, IffModeWrite | IffModeCallbacks, info);
    if (h < 0) return {};
    (void)IFFControl(h, IffCtlJpegQuality, quality, 0, nullptr);
    const size_t lineBytes = static_cast<size_t>(width) * (rgb ? 3 : 1);
    std::vector<uint8_t> line(lineBytes);
    Options noise(seed);
    int32_t r = IffOk;
    for (int32_t y = 0; y < height && r == IffOk; ++y) {
        for (size_t x = 0; x < lineBytes; ++x) {
            line[x] = static_cast<uint8_t>((x * 7 + static_cast<size_t>(y) * 3) + noise.Below(24));
        }
        r = IFFPutLine(h, 1, line.data());
    }
    if (IFFClose(h) != IffOk || r != IffOk) return {};
    return file.output;
}

void DecodeSeeds(const fs::path& dir) {
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {8, 8}, {17, 13}, {33, 47}, {64, 16}};
    const int qualities[] = {10, 75, 100};
    uint32_t seed = 1;
    for (const auto& s : sizes) {
        for (int q : qualities) {
            for (bool rgb : {false, true}) {
                const Bytes jpeg = Encode(s.w, s.h, rgb, q, seed++);
                if (!jpeg.empty()) {
                    Save(dir,
                         "ours_" + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             (rgb ? "_rgb" : "_grey") + "_q" + std::to_string(q) + ".jpg",
                         jpeg);
                }
            }
        }
    }

    // Restart intervals, grey and interleaved colour.
    {
        test::JpegFile g;
        g.width = 40;
        g.height = 24;
        g.restartInterval = 3;
        g.data = test::ZeroData(8, 1);  // 15 MCUs, a marker after every 3 (one byte each)
        Save(dir, "restart_grey.jpg", test::BuildJpeg(g));
        test::JpegFile c = test::ColourFile(48, 32, 2, 2, 7);
        c.restartInterval = 2;
        Bytes data;
        const Bytes noise = test::NoiseData(6 * 6 * 20, 9);
        for (int i = 0; i < 3; ++i) {
            data.insert(data.end(), noise.begin() + i * 200, noise.begin() + i * 200 + 200);
            if (noise[static_cast<size_t>(i * 200 + 199)] == 0xFF) data.push_back(0);
            if (i < 2) test::PutMarker(data, 0xD0 + i);
        }
        c.data = data;
        Save(dir, "restart_colour.jpg", test::BuildJpeg(c));
    }
    // One scan per component, and components in a different order.
    {
        test::JpegFile m = test::ColourFile(24, 20, 2, 1, 3);
        m.scan = {{1, 0, 0}};
        m.data = test::NoiseData(120, 4);
        m.eoi = false;
        Bytes bytes = test::BuildJpeg(m);
        test::AppendScan(bytes, {{3, 1, 1}}, test::NoiseData(40, 5));
        test::AppendScan(bytes, {{2, 1, 1}}, test::NoiseData(40, 6));
        test::PutMarker(bytes, 0xD9);
        Save(dir, "multiscan_three.jpg", bytes);

        test::JpegFile p = test::ColourFile(24, 20, 1, 1, 3);
        p.scan = {{1, 0, 0}, {2, 1, 1}};
        p.data = test::NoiseData(200, 8);
        p.eoi = false;
        Bytes pair = test::BuildJpeg(p);
        test::AppendScan(pair, {{3, 1, 1}}, test::NoiseData(60, 9));
        test::PutMarker(pair, 0xD9);
        Save(dir, "multiscan_pair.jpg", pair);
    }
    // SOF1 with 16-bit quantisation tables.
    {
        test::JpegFile s = test::ColourFile(20, 12, 1, 1, 11);
        s.sof = 0xC1;
        s.quant = {{0x10, 300}, {0x11, 2}};
        Save(dir, "sof1_wide_tables.jpg", test::BuildJpeg(s));
    }
    // Sampling factors: 4 x 2 (ten blocks), 1 x 3, 3 x 1, 4 x 4 grey, 2 x 2 grey.
    {
        const int factors[][2] = {{4, 2}, {1, 3}, {3, 1}, {1, 4}};
        for (const auto& f : factors) {
            Save(dir, "sampling_" + std::to_string(f[0]) + "x" + std::to_string(f[1]) + ".jpg",
                 test::BuildJpeg(test::ColourFile(37, 29, f[0], f[1], 13)));
        }
        test::JpegFile g;
        g.width = 30;
        g.height = 30;
        g.components = {{1, 2, 2, 0}};
        g.data = test::ZeroData(4);
        Save(dir, "grey_2x2.jpg", test::BuildJpeg(g));
    }
    // Fill bytes before markers, a comment, an APP1 segment, and a file cut short.
    {
        test::JpegFile f = test::ColourFile(16, 16, 1, 1, 17);
        f.beforeFrame = {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x05, 'h', 'i',
                         '!',  0xFF, 0xE1, 0x00, 0x04, 0,    0};
        f.beforeScan = {0xFF, 0xFF, 0xFF, 0xFF};
        Save(dir, "fill_and_comments.jpg", test::BuildJpeg(f));
        test::JpegFile cut = test::ColourFile(64, 64, 2, 2, 19);
        cut.data.resize(cut.data.size() / 3);
        cut.eoi = false;
        Save(dir, "cut_short.jpg", test::BuildJpeg(cut));
    }
}

void EncodeSeeds(const fs::path& dir) {
    // flags: bit 0 RGB, bit 1 quality set, bit 2 resolution set, bit 4 tall, bits 5-6
    // resolution bits; then width/height bytes, quality, resolution, pixels.
    const Bytes seeds[] = {
        {0x00, 7, 0, 5},
        {0x01, 16, 0, 16, 50, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
        {0x03, 33, 0, 17, 100, 0, 0, 0, 0, 0, 0, 0, 0, 200, 10, 90, 30},
        {0x02, 200, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0},
        {0x67, 9, 0, 9, 0x5A, 0, 0x12, 0x34, 200, 0, 0, 150, 0, 128},
        {0x11, 40, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255},
        {0x25, 255, 7, 2, 0, 0, 0, 0, 0x2C, 1, 0, 0, 0, 77, 78, 79},
    };
    int i = 0;
    for (const auto& s : seeds) Save(dir, "options_" + std::to_string(i++), s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DECODE_DIR ENCODE_DIR [FIXTURE_DIR]\n", argv[0]);
        return 2;
    }
    const fs::path decodeDir(argv[1]), encodeDir(argv[2]);
    fs::create_directories(decodeDir);
    fs::create_directories(encodeDir);
    DecodeSeeds(decodeDir);
    EncodeSeeds(encodeDir);
    if (argc > 3) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(argv[3], ec)) {
            if (entry.path().extension() == ".jpg") {
                fs::copy_file(entry.path(),
                              decodeDir / ("fixture_" + entry.path().filename().string()),
                              fs::copy_options::overwrite_existing, ec);
                ++gWritten;
            }
        }
    }
    printf("wrote %d seeds\n", gWritten);
    return 0;
}
