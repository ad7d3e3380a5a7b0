// Hostile inputs: each malformed or extreme file with the result codes it must produce,
// from IFFOpen, from reading every line, and from IffCtlGetError afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hardening/decode_run.h"
#include "platform/platform.h"
#include "support/jpeg_builder.h"

namespace linejpeg {
namespace {

using test::Bytes;
using test::JpegFile;

// A 16 x 16 grey file: two MCU rows of two blocks, coded in one byte of zero data.
JpegFile Grey() {
    // Each block costs two bits, one DC code and one AC code, so the four blocks use 8 bits and
    // the second byte is slack.
    JpegFile s;
    s.data = test::ZeroData(2);
    return s;
}

// A 16 x 16 YCbCr file, every component sampled 1 x 1, interleaved.
JpegFile Colour() {
    // Starts from Grey, so DC and AC table 0 are already in place for Y; only the chroma entries
    // and their tables are added here.
    JpegFile s = Grey();
    s.components = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    // The high half of the id byte is the class (0 for DC, 1 for AC) and the low half the number,
    // so these define DC table 1 and AC table 1, which the scan entries below name for Cb and Cr.
    s.huffman.push_back(test::OneCodeTable(0x01, 0));
    s.huffman.push_back(test::OneCodeTable(0x11, 0));
    s.scan = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    // Four MCUs of three blocks at two bits each need 24 bits, three of these four bytes.
    s.data = test::ZeroData(4);
    return s;
}

Bytes Build(const std::function<void(JpegFile&)>& change, JpegFile base = Grey()) {
    // base is a copy, built anew on each call, so a change made for one case can't reach another.
    change(base);
    return test::BuildJpeg(base);
}

Bytes Segment(int marker, int length, Bytes body = {}) {
    // length is written exactly as given and not computed from body, so a caller can declare
    // impossible lengths. In a real segment it counts its own two bytes plus the body.
    Bytes out{0xFF, static_cast<uint8_t>(marker), static_cast<uint8_t>(length >> 8),
              static_cast<uint8_t>(length & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One input and its expected codes. The bytes are built only when make is called, so the list
// itself holds no files. lines and last have no meaning for a refused open, since there is no
// handle to read from.
struct HostileCase {
    std::string name;
    std::function<Bytes()> make;
    int32_t open;   // 0: opens (handle 0), else the negated code
    int32_t lines;  // IFFGetLine over all lines (when opened)
    int32_t last;   // IffCtlGetError afterwards (when opened)
};

std::vector<HostileCase> Cases() {
    const int32_t ok = IffOk;
    std::vector<HostileCase> c;
    // Takes the plain code and stores it negated, because IFFOpen returns handles and errors in
    // one value. The two ok entries are fillers that the test doesn't compare.
    auto refuse = [&](std::string name, std::function<Bytes()> make, int32_t code) {
        c.push_back({std::move(name), std::move(make), -code, ok, ok});
    };
    // Expects handle 0, which holds only while no other handle is open; DecodeBytes closes its
    // handle before the next case starts.
    auto accept = [&](std::string name, std::function<Bytes()> make, int32_t lines = IffOk,
                      int32_t last = IffOk) {
        c.push_back({std::move(name), std::move(make), 0, lines, last});
    };

    accept("valid grey baseline", [] { return Build([](JpegFile&) {}); });
    accept("valid colour baseline", [] { return Build([](JpegFile&) {}, Colour()); });

    // Huffman tables.
    refuse(
        "DHT counts total 257",
        [] {
            // A count is a single byte, so 257 has to be split over two lengths. Two 15-bit and
            // 255 16-bit codes use only 4 + 255 = 259 of the 65536 code points, so the total above
            // 256 is the sole reason to refuse the table.
            return Build([](JpegFile& s) {
                test::HuffTable t{0x01, std::vector<uint8_t>(16, 0), std::vector<uint8_t>(257, 0)};
                t.bits[15] = 255;
                t.bits[14] = 2;
                s.huffman.push_back(t);
            });
        },
        IffErrBadData);
    refuse(
        "DHT over-fills the code space",
        [] {
            return Build([](JpegFile& s) {
                // One bit has room for two codes. The value list grows along with the count, so
                // the segment's length still agrees with its contents.
                s.huffman[0].bits[0] = 3;  // three 1-bit codes
                s.huffman[0].values = {0, 1, 2};
            });
        },
        IffErrBadData);
    refuse(
        "DHT over-fills at a long length",
        [] {
            return Build([](JpegFile& s) {
                s.huffman[1].bits = std::vector<uint8_t>(16, 0);
                s.huffman[1].bits[0] = 1;  // lengths 1 and 2 use the whole code space ...
                s.huffman[1].bits[1] = 2;
                s.huffman[1].bits[15] = 40;  // ... and 40 codes of 16 bits follow
                // 1 + 2 + 40 = 43 values, matching the counts, so only the code space is at fault.
                s.huffman[1].values = std::vector<uint8_t>(43, 0);
            });
        },
        IffErrBadData);
    refuse(
        "DHT DC table number 4",
        [] { return Build([](JpegFile& s) { s.huffman.push_back(test::OneCodeTable(0x04, 0)); }); },
        IffErrBadData);
    refuse(
        "DHT AC table number 4",
        [] { return Build([](JpegFile& s) { s.huffman.push_back(test::OneCodeTable(0x14, 0)); }); },
        IffErrBadData);
    // A well-formed reference to a table that was never defined gives IffErrInvalid, whereas a
    // malformed DHT segment gives IffErrBadData. The cases in this group keep the two codes apart.
    refuse(
        "scan uses an undefined DC table",
        [] { return Build([](JpegFile& s) { s.scan[0].dc = 1; }); }, IffErrInvalid);
    refuse(
        "scan uses an undefined AC table",
        [] { return Build([](JpegFile& s) { s.scan[0].ac = 2; }); }, IffErrInvalid);
    // Out of range for a table number, yet reported like an undefined table, not like number 4
    // inside a DHT segment.
    refuse(
        "scan names table number 4", [] { return Build([](JpegFile& s) { s.scan[0].dc = 4; }); },
        IffErrInvalid);
    refuse(
        "no DHT segment at all", [] { return Build([](JpegFile& s) { s.huffman.clear(); }); },
        IffErrInvalid);

    // Quantisation tables.
    refuse(
        "DQT table number 4",
        [] { return Build([](JpegFile& s) {
                 s.quant.push_back({0x04, 1});
             }); }, IffErrBadData);
    // Unlike a missing Huffman table, a missing quantisation table is reported as IffErrBadData.
    refuse(
        "component uses an undefined quantisation table",
        [] { return Build([](JpegFile& s) { s.components[0].quant = 2; }); }, IffErrBadData);
    refuse(
        "component uses quantisation table 4",
        [] { return Build([](JpegFile& s) { s.components[0].quant = 4; }); }, IffErrBadData);

    // Sampling factors and component counts.
    refuse(
        "sampling factor 0", [] { return Build([](JpegFile& s) { s.components[0].h = 0; }); },
        IffErrBadData);
    refuse(
        "sampling factor 5", [] { return Build([](JpegFile& s) { s.components[0].v = 5; }); },
        IffErrBadData);
    // 3 x 3 + 1 + 1 = 11, one more than the ten blocks an MCU may hold. Each factor is within 1 to
    // 4, so the sum alone causes the refusal.
    refuse(
        "luma 3 x 3 with two chroma components: 11 blocks",
        [] {
            return Build([](JpegFile& s) { s.components[0].h = s.components[0].v = 3; }, Colour());
        },
        IffErrInvalid);
    accept("luma 4 x 2 with two chroma components: 10 blocks", [] {
        return Build(
            [](JpegFile& s) {
                s.components[0].h = 4;
                s.components[0].v = 2;
                // With a 32 x 16 MCU the whole image is one MCU: ten blocks at two bits need 20
                // bits, which these eight bytes cover.
                s.data = test::ZeroData(8);
            },
            Colour());
    });
    refuse(
        "0 components",
        [] {
            return Build([](JpegFile& s) {
                s.components.clear();
                s.scan = {{1, 0, 0}};
            });
        },
        IffErrBadData);
    refuse(
        "2 components",
        [] {
            return Build(
                [](JpegFile& s) {
                    // The component leaves both the frame and the scan, so the file stays
                    // consistent and is refused only for its count. The code differs from that for
                    // 0 or 4 components.
                    s.components.pop_back();
                    s.scan.pop_back();
                },
                Colour());
        },
        IffErrInvalid);
    refuse(
        "4 components (CMYK)",
        [] {
            return Build(
                [](JpegFile& s) {
                    s.components.push_back({4, 1, 1, 1});
                    s.scan.push_back({4, 1, 1});
                },
                Colour());
        },
        IffErrBadData);

    // Frame header.
    refuse(
        "width 0", [] { return Build([](JpegFile& s) { s.width = 0; }); }, IffErrBadData);
    refuse(
        "height 0", [] { return Build([](JpegFile& s) { s.height = 0; }); }, IffErrBadData);
    refuse(
        "precision 12", [] { return Build([](JpegFile& s) { s.precision = 12; }); }, IffErrBadData);
    // A component entry is three bytes long, so shifting the length by 3 makes it fit a different
    // number of components than the count byte states.
    refuse(
        "frame length disagrees with the component count",
        [] { return Build([](JpegFile& s) { s.lengthAdjust = 3; }); }, IffErrBadData);
    refuse(
        "SOF2 (progressive)", [] { return Build([](JpegFile& s) { s.sof = 0xC2; }); },
        IffErrBadData);
    refuse(
        "SOF3 (lossless)", [] { return Build([](JpegFile& s) { s.sof = 0xC3; }); }, IffErrBadData);
    // Arithmetic coding has its own code, while the progressive and lossless frames above give
    // IffErrBadData.
    refuse(
        "SOF9 (arithmetic)", [] { return Build([](JpegFile& s) { s.sof = 0xC9; }); },
        IffErrNotImplemented);
    accept("SOF1 with 16-bit quantisation tables", [] {
        return Build([](JpegFile& s) {
            s.sof = 0xC1;
            // The high half of 0x10 selects 16-bit entries for table 0, and 1000 would not fit in
            // a byte.
            s.quant = {{0x10, 1000}};
        });
    });
    refuse(
        "end of image right after the frame header",
        [] {
            Bytes b = Build([](JpegFile& s) { s.eoi = false; });
            // Cut at the SOS marker and end the file there.
            for (size_t i = 0; i + 1 < b.size(); ++i) {
                if (b[i] == 0xFF && b[i + 1] == 0xDA) {
                    // Drops the SOS marker and everything behind it, leaving the tables and the
                    // frame header intact.
                    b.resize(i);
                    break;
                }
            }
            b.push_back(0xFF);
            b.push_back(0xD9);
            return b;
        },
        IffErrBadData);

    // Restart intervals and scan headers.
    refuse(
        "DRI of length 5",
        [] {
            return Build([](JpegFile& s) {
                // The interval is set as well so that the file carries a DRI segment; a correct
                // one has length 4.
                s.restartInterval = 1;
                s.driLength = 5;
            });
        },
        IffErrBadData);
    refuse(
        "SOS length one too long", [] { return Build([](JpegFile& s) { s.sosLengthAdjust = 1; }); },
        IffErrBadData);
    refuse(
        "SOS count one more than its entries",
        [] { return Build([](JpegFile& s) { s.sosCountAdjust = 1; }, Colour()); }, IffErrBadData);
    refuse(
        "SOS count 0", [] { return Build([](JpegFile& s) { s.scan.clear(); }); }, IffErrBadData);
    refuse(
        "SOS with 5 components",
        [] {
            return Build(
                [](JpegFile& s) {
                    // Five entries exceed the limit of four per scan. The frame has only three
                    // components, so two ids have to repeat.
                    s.scan = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {1, 0, 0}, {2, 0, 0}};
                },
                Colour());
        },
        IffErrBadData);
    refuse(
        "SOS names an unknown component",
        [] { return Build([](JpegFile& s) { s.scan[0].id = 9; }); }, IffErrBadData);
    accept("restart markers in order", [] {
        return Build([](JpegFile& s) {
            s.restartInterval = 1;
            // With an interval of 1, each of the four one-block MCUs starts on a fresh byte, hence
            // four bytes where Grey needs one.
            s.data = test::ZeroData(4, 1);
        });
    });
    // The first marker should be RST0; RST1 comes instead, before the second MCU.
    accept(
        "restart markers out of order",
        [] {
            // The open still succeeds; the mismatch shows up in the IFFGetLine result as well as
            // in IffCtlGetError.
            return Build([](JpegFile& s) {
                s.restartInterval = 1;
                s.data = test::ZeroData(4, 1, 1);
            });
        },
        IffErrDataEnded, IffErrDataEnded);

    // Later scans of a multi-scan file are read when the file is opened.
    auto multiScan = [](std::vector<test::ScanComponent> second) {
        // Y comes alone in the first scan: four blocks, one byte. The end marker is held back so
        // that the second scan can follow; its eight chroma blocks at two bits fill exactly two
        // bytes.
        JpegFile s = Colour();
        s.scan = {{1, 0, 0}};
        s.data = test::ZeroData(2);
        s.eoi = false;
        Bytes b = test::BuildJpeg(s);
        test::AppendScan(b, second, test::ZeroData(2));
        test::PutMarker(b, 0xD9);
        return b;
    };
    // The capture is by value because make runs after Cases has returned and the local multiScan
    // is gone.
    accept("multi-scan: Y, then Cb and Cr", [=] { return multiScan({{2, 1, 1}, {3, 1, 1}}); });
    refuse(
        "multi-scan: a later scan uses an undefined table",
        [=] {
            // Cb asks for DC table 2, but Colour defines only 0 and 1. As later scans are read
            // during the open, the code comes from IFFOpen and not from the lines.
            return multiScan({{2, 2, 1}, {3, 1, 1}});
        },
        IffErrInvalid);
    refuse(
        "multi-scan: a later scan names an unknown component",
        [=] {
            return multiScan({{2, 1, 1}, {7, 1, 1}});
        },
        IffErrBadData);
    refuse(
        "multi-scan: a later interleaved scan of 12 blocks per MCU",
        [] {
            JpegFile s = Colour();
            // The first scan holds Cr alone and is within the limit. The second interleaves 4 x 2
            // = 8 and 2 x 2 = 4 blocks, 12 in all.
            s.components = {{1, 4, 2, 0}, {2, 2, 2, 1}, {3, 1, 1, 1}};
            s.scan = {{3, 1, 1}};
            s.data = test::ZeroData(2);
            s.eoi = false;
            Bytes b = test::BuildJpeg(s);
            test::AppendScan(b, {{1, 0, 0}, {2, 1, 1}}, test::ZeroData(8));
            test::PutMarker(b, 0xD9);
            return b;
        },
        IffErrInvalid);

    // Entropy-coded values the tables allow but valid data never has.
    accept("DC categories 12 to 15", [] {
        return Build([](JpegFile& s) {
            // The table's only symbol is 15, so every decoded DC code announces 15 further bits;
            // 8-bit baseline data stops at category 11.
            s.huffman[0] = test::OneCodeTable(0x00, 15);
            s.data = test::NoiseData(64, 3);
        });
    });
    accept("DC symbol above 15", [] {
        return Build([](JpegFile& s) {
            // 0xA7 is 167, far beyond any DC category. Here, as in the neighbouring cases, only
            // the result codes are checked, not the pixels.
            s.huffman[0] = test::OneCodeTable(0x00, 0xA7);
            s.data = test::ZeroData(8);
        });
    });
    accept("AC runs past coefficient 63", [] {
        return Build([](JpegFile& s) {
            // Each symbol advances 16 coefficients, landing on 16, 32, 48 and then 64, one past
            // the end of the block. No end-of-block code exists in this table to stop it earlier.
            s.huffman[1] = test::OneCodeTable(0x10, 0xF1);  // run 15, size 1, forever
            s.data = test::NoiseData(128, 5);
        });
    });

    // Segment lengths and other segments.
    for (int length : {0, 1, 2}) {
        // The length includes its own two bytes, so 2 is an empty segment and 0 and 1 are
        // impossible, yet all three must be accepted. length is captured by value because the loop
        // has ended by the time make runs.
        accept("COM of length " + std::to_string(length), [length] {
            return Build([length](JpegFile& s) { s.beforeFrame = Segment(0xFE, length); });
        });
        accept("APP1 of length " + std::to_string(length), [length] {
            return Build([length](JpegFile& s) { s.beforeScan = Segment(0xE1, length); });
        });
        accept("DHT and DQT of length " + std::to_string(length), [length] {
            return Build([length](JpegFile& s) {
                s.beforeFrame = Segment(0xC4, length);
                Bytes dqt = Segment(0xDB, length);
                // Both segments sit next to each other without a body, so a decoder that skipped
                // too far after the first would miss the second or the frame header.
                s.beforeFrame.insert(s.beforeFrame.end(), dqt.begin(), dqt.end());
            });
        });
    }
    refuse(
        "APP0 JFIF of major version 2", [] { return Build([](JpegFile& s) { s.jfifMajor = 2; }); },
        IffErrBadData);
    refuse(
        "DAC with lower bound above upper",
        [] { return Build([](JpegFile& s) {
                 // In 0x12 the low half is the lower bound, 2, and the high half the upper bound,
                 // 1. The segment is refused although the file itself is Huffman coded.
                 s.beforeFrame = Segment(0xCC, 4, {0x03, 0x12});
             }); },
        IffErrBadData);
    refuse(
        "empty file", [] { return Bytes{}; }, IffErrBadData);
    refuse(
        "only SOI",
        [] {
            return Bytes{0xFF, 0xD8};
        },
        IffErrBadData);
    refuse(
        "SOI then garbage", [] { return Bytes{0xFF, 0xD8, 1, 2, 3, 4, 5}; }, IffErrBadData);
    refuse(
        "no SOI",
        [] {
            Bytes b = Build([](JpegFile&) {});
            b.erase(b.begin(), b.begin() + 2);
            return b;
        },
        IffErrBadData);
    accept("long runs of 0xFF fill bytes", [] {
        return Build([](JpegFile& s) {
            s.beforeFrame.assign(5000, 0xFF);
            // The last 0xFF of the run and this byte form the marker; the length of 2 below makes
            // the comment empty.
            s.beforeFrame.push_back(0xFE);  // ... ending in a COM marker
            s.beforeFrame.insert(s.beforeFrame.end(), {0x00, 0x02});
            // More than a 16-bit count can hold, so the skipping can't rely on one.
            s.beforeScan.assign(70000, 0xFF);
            s.beforeScan.insert(s.beforeScan.end(), {0xFE, 0x00, 0x02});
            s.data.insert(s.data.end(), 3000, 0xFF);  // fill before the EOI marker
        });
    });
    return c;
}

TEST(HostileInputs, EachGivesItsResultCode) {
    const int64_t live = platform::GetHeapStats().liveBlocks;
    for (const HostileCase& k : Cases()) {
        SCOPED_TRACE(k.name);
        // make runs inside the trace scope, so a failure while building or decoding is reported
        // under the case's name.
        const hardening::DecodeRun run = hardening::DecodeBytes(k.make());
        EXPECT_EQ(run.open, k.open);
        if (run.open >= 0) {
            EXPECT_EQ(run.lines, k.lines);
            EXPECT_EQ(run.last, k.last);
            // IFFClose repeats the handle's recorded error, so it is compared with last and needs
            // no column of its own.
            EXPECT_EQ(run.close, k.last);
        }
        // Checked for refused files too: a failed open returns no handle to close, so it must
        // release its own blocks.
        EXPECT_EQ(platform::GetHeapStats().liveBlocks, live);
    }
}

// The extreme declared size opens and delivers its first lines from a few bytes of data.
TEST(HostileInputs, LargestFrameOpens) {
    // Grey's two data bytes hold eight blocks, while a single MCU row of this frame needs 8192.
    const Bytes bytes = Build([](JpegFile& s) {
        s.width = 65535;
        s.height = 65535;
        s.eoi = false;
    });
    hardening::ReadStyle style;
    // Twenty lines reach into the third MCU row and need 65535 x 20 = 1310700 bytes; the full
    // image would need over 4 GB.
    style.maxLines = 20;
    const hardening::DecodeRun run = hardening::DecodeBytes(bytes, style);
    ASSERT_EQ(run.open, 0);
    EXPECT_EQ(run.width, 65535);
    EXPECT_EQ(run.height, 65535);
    // Running out of data is no failure of the lines themselves: they are still delivered, and
    // only the handle's error records the early end.
    EXPECT_EQ(run.lines, IffOk);
    EXPECT_EQ(run.last, IffErrDataEnded);  // the data ends in the first MCU row
    // Zero bits decode as flat blocks: every delivered sample is mid-grey.
    for (size_t i = 0; i < run.pixels.size(); i += 4099) ASSERT_EQ(run.pixels[i], 128) << i;
}

}  // namespace
}  // namespace linejpeg
