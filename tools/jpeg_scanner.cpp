/*
 * Follows the marker structure of a JPEG stream byte by byte and collects facts that the free
 * functions below turn into words or numbers. Feed drives a state machine whose half-read length
 * and collected payload live in members, so a chunk may end anywhere, even between 0xFF and its
 * code. A marker code goes through Code, and a complete payload through EndSegment, which fills
 * facts_ and picks the next state. Tables and the restart interval wait in working copies until
 * the first scan begins. After kDone, Feed still counts bytes and fills head but parses nothing
 * more.
 */
#include "jpeg_scanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace linejpeg::tool {
namespace {

// These are the second bytes of markers. The 0xFF in front has been consumed by the state machine
// before a code is compared with them.
constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDri = 0xDD, kDhp = 0xDE,
                  kApp0 = 0xE0, kApp14 = 0xEE, kTem = 0x01, kJpegLs = 0xF7;

// The range 0xC0 to 0xCF also holds three codes that are not frame headers: 0xC4 (Huffman tables),
// 0xC8 (reserved) and 0xCC (arithmetic conditioning). Reading one of those as a frame would give a
// nonsense size.
bool IsFrameMarker(uint8_t m) {
    return (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == kJpegLs;
}

// The base tables of T.81 Annex K (K.1 luminance, K.2 chrominance), in zig-zag order.
constexpr uint16_t kLuminanceBase[64] = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};
constexpr uint16_t kChrominanceBase[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// The usual quality rule: scale 5000 / q below 50, 200 - 2q from 50; entries rounded,
// at least 1, at most what the table's precision can hold.
int ScaledEntry(uint16_t base, int quality, int precision) {
    // Quality must be 1 to 100, since 0 would divide by zero. For base 16, quality 75 gives scale
    // 50 and (800 + 50) / 100 = 8, and quality 10 gives scale 500 and 80. Quality 100 gives scale
    // 0, so each entry is raised to 1 by the clamp.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const int v = (base * scale + 50) / 100;
    return std::clamp(v, 1, precision == 0 ? 255 : 32767);
}

}  // namespace

void JpegScanner::Break(const std::string& why) {
    // The first reason is kept, because a later one would only be a consequence of it. Facts
    // gathered before the break stay valid for the caller.
    if (facts_.broken.empty()) facts_.broken = why;
    state_ = State::kDone;
}

bool JpegScanner::WantsMore() const {
    if (state_ == State::kDone) return false;
    return !(stopAtFrame_ && facts_.frameMarker >= 0);
}

void JpegScanner::Finish() {
    // Even with stopAtFrame_ a segment cut in half is reported. Otherwise a missing scan counts
    // only when the caller wanted more than the frame header, and input that ends within
    // entropy-coded data is not called broken: endOfImage simply stays false.
    if (state_ == State::kSegment || state_ == State::kLength0 || state_ == State::kLength1) {
        Break("the file ends inside a marker segment");
    } else if (state_ != State::kDone && facts_.startOfImage && facts_.scans == 0 &&
               state_ != State::kEntropy && state_ != State::kEntropyFf) {
        if (facts_.frameMarker < 0) {
            Break("the file ends before its frame header");
        } else if (!stopAtFrame_) {
            Break("the file ends before its first scan");
        }
    }
}

void JpegScanner::Code(uint8_t code) {
    // EndSegment runs after the payload has arrived, possibly several Feed calls later, so the
    // code has to be remembered here.
    marker_ = code;
    if (code == kEoi) {
        facts_.endOfImage = true;
        state_ = State::kDone;
        return;
    }
    // These markers stand alone, with no length or payload. Sending one to kLength0 would take the
    // next two bytes of the stream for a length and lose the position.
    if (code == kSoi || code == kTem || (code >= 0xD0 && code <= 0xD7)) {
        if (code == kSoi) {
            Break("a second start-of-image marker");
            return;
        }
        state_ = State::kMarker;
        return;
    }
    state_ = State::kLength0;
}

void JpegScanner::EndSegment() {
    const uint8_t* p = segment_.data();
    const size_t n = segment_.size();
    // The first frame header wins. A later one falls through the chain unchanged, so the size and
    // components described stay those of the first frame.
    if (IsFrameMarker(marker_) && facts_.frameMarker < 0) {
        facts_.frameMarker = marker_;
        if (n >= 6) {
            facts_.precision = p[0];
            facts_.height = (p[1] << 8) | p[2];
            facts_.width = (p[3] << 8) | p[4];
            const size_t count = p[5];
            // Each component takes three bytes after the six fixed ones, and the last of them must
            // lie inside the segment. With n = 15 and a count of 3, the last index read is 6 + 6 +
            // 2 = 14, which just fits.
            for (size_t i = 0; i < count && 6 + 3 * i + 2 < n; ++i) {
                FrameComponent c;
                c.id = p[6 + 3 * i];
                c.h = p[7 + 3 * i] >> 4;
                c.v = p[7 + 3 * i] & 15;
                c.table = p[8 + 3 * i] & 3;
                facts_.components.push_back(c);
            }
            // A count the segment cannot hold keeps the declared number for messages.
            while (facts_.components.size() < count) facts_.components.push_back({});
        }
    } else if (marker_ == kDqt) {
        size_t at = 0;
        // One segment may define several tables. Two 8-bit tables make n = 130: the first starts
        // at 0, the second at 65, and at = 130 ends the loop. A later definition of the same
        // number replaces the earlier one.
        while (at < n) {
            const int precision = p[at] >> 4;
            const int number = p[at] & 15;
            const size_t size = precision == 0 ? 64 : 128;
            // A table number above 3 would index past tables_, and a table that runs over the end
            // would read past the payload. The rest of the segment is dropped, while tables
            // already taken from it stay.
            if (number > 3 || at + 1 + size > n) break;
            QuantDefinition& t = tables_[number];
            t.defined = true;
            t.precision = precision;
            for (size_t i = 0; i < 64; ++i) {
                t.values[i] =
                    precision == 0
                        ? p[at + 1 + i]
                        : static_cast<uint16_t>((p[at + 1 + 2 * i] << 8) | p[at + 2 + 2 * i]);
            }
            at += 1 + size;
        }
    } else if (marker_ == kDri && n >= 2) {
        restart_ = (p[0] << 8) | p[1];
    } else if (marker_ == kDhp) {
        facts_.hierarchical = true;
    } else if (marker_ == kApp0 && n >= 12 && std::memcmp(p, "JFIF", 5) == 0 && !facts_.jfif) {
        // The five bytes compared include the terminating zero of the identifier, and n >= 12
        // covers the last byte read, p[11]. The first JFIF header wins, whereas a later Adobe
        // segment overwrites an earlier one.
        facts_.jfif = true;
        facts_.densityUnit = p[7];
        facts_.xDensity = (p[8] << 8) | p[9];
        facts_.yDensity = (p[10] << 8) | p[11];
    } else if (marker_ == kApp14 && n >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
        facts_.adobe = true;
        facts_.adobeTransform = p[11];
    } else if (marker_ == kSos) {
        // Tables may be redefined between scans, so this snapshot fixes the ones in force for the
        // first scan. Later scans only raise the count.
        if (facts_.scans == 0) {
            std::copy(std::begin(tables_), std::end(tables_), std::begin(facts_.quant));
            facts_.restartInterval = restart_;
        }
        ++facts_.scans;
        // What follows a scan header is entropy-coded data, not a marker, so this branch returns
        // before the common step to kMarker below.
        state_ = State::kEntropy;
        return;
    }
    state_ = State::kMarker;
}

void JpegScanner::Feed(const uint8_t* data, size_t size) {
    // This runs before parsing and whatever the state, so head is filled even for input whose
    // first byte already ends the parsing.
    for (size_t i = 0; i < size && facts_.headBytes < sizeof facts_.head; ++i) {
        facts_.head[facts_.headBytes++] = data[i];
    }
    facts_.bytes += size;
    size_t i = 0;
    while (i < size) {
        switch (state_) {
            case State::kSoi0:
            case State::kSoi1: {
                // Both start bytes share this case and differ in the value expected and the state
                // that follows. A mismatch leaves broken empty and startOfImage false, which is
                // how DescribeRefusal tells foreign data from a damaged JPEG.
                const uint8_t want = state_ == State::kSoi0 ? 0xFF : kSoi;
                if (data[i++] != want) {
                    state_ = State::kDone;  // not a JPEG file: DescribeRefusal looks at head
                    break;
                }
                if (state_ == State::kSoi1) {
                    facts_.startOfImage = true;
                    state_ = State::kMarker;
                } else {
                    state_ = State::kSoi1;
                }
                break;
            }
            case State::kMarker:
                // The byte is not consumed before Break, so i still points at it. As bytes already
                // includes this whole chunk, bytes - size + i is its offset in the stream: 5000
                // bytes in total, a chunk of 1000 and i = 20 give 4020.
                if (data[i] != 0xFF) {
                    Break("bytes that are not a marker at offset " +
                          std::to_string(facts_.bytes - size + i));
                    break;
                }
                ++i;
                state_ = State::kCode;
                break;
            case State::kCode: {
                const uint8_t code = data[i++];
                if (code != 0xFF) Code(code);  // 0xFF: fill bytes before the code
                break;
            }
            case State::kLength0:
                remaining_ = static_cast<uint32_t>(data[i++]) << 8;
                state_ = State::kLength1;
                break;
            case State::kLength1: {
                remaining_ |= data[i++];
                // The length counts its own two bytes, so 0 and 1 are impossible, and subtracting
                // 2 from them would wrap the unsigned counter to a huge payload.
                if (remaining_ < 2) {
                    Break("a marker segment with a length below 2");
                    break;
                }
                remaining_ -= 2;
                // Payloads that EndSegment does not look at are counted off without being stored,
                // so long metadata costs no memory. A kept one is at most 65533 bytes.
                keep_ = IsFrameMarker(marker_) || marker_ == kDqt || marker_ == kDri ||
                        marker_ == kSos || marker_ == kApp0 || marker_ == kApp14 || marker_ == kDhp;
                segment_.clear();
                state_ = State::kSegment;
                // A length of exactly 2 means no payload. The segment is finished here because
                // kSegment would not be entered until another byte arrived, and Finish would then
                // report a cut segment. The state is set first since EndSegment replaces it.
                if (remaining_ == 0) EndSegment();
                break;
            }
            case State::kSegment: {
                const size_t take = std::min<size_t>(remaining_, size - i);
                if (keep_) segment_.insert(segment_.end(), data + i, data + i + take);
                i += take;
                remaining_ -= static_cast<uint32_t>(take);
                if (remaining_ == 0) EndSegment();
                break;
            }
            case State::kEntropy: {
                // Only 0xFF can begin a marker here, so memchr skips the data between. If 0xFF is
                // the last byte of the chunk, kEntropyFf carries that over to the next call.
                const void* ff = std::memchr(data + i, 0xFF, size - i);
                if (ff == nullptr) {
                    i = size;
                } else {
                    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data) + 1;
                    state_ = State::kEntropyFf;
                }
                break;
            }
            case State::kEntropyFf: {
                const uint8_t code = data[i++];
                // A further 0xFF leaves the state unchanged, as the code is still to come. Other
                // codes end the scan and are handled like a marker between segments.
                if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
                    state_ = State::kEntropy;  // a stuffed byte or a restart marker
                } else if (code != 0xFF) {
                    Code(code);
                }
                break;
            }
            case State::kDone:
                return;
        }
    }
}

// The number in parentheses is the marker minus 0xC0, which holds for JPEG-LS too: 0xF7 - 0xC0 =
// 55.
std::string FrameName(int marker) {
    switch (marker) {
        case 0xC0:
            return "baseline (SOF0)";
        case 0xC1:
            return "extended sequential (SOF1)";
        case 0xC2:
            return "progressive (SOF2)";
        case 0xC3:
            return "lossless (SOF3)";
        case 0xC5:
            return "hierarchical sequential (SOF5)";
        case 0xC6:
            return "hierarchical progressive (SOF6)";
        case 0xC7:
            return "hierarchical lossless (SOF7)";
        case 0xC9:
            return "arithmetic-coded sequential (SOF9)";
        case 0xCA:
            return "arithmetic-coded progressive (SOF10)";
        case 0xCB:
            return "arithmetic-coded lossless (SOF11)";
        case 0xCD:
            return "arithmetic-coded hierarchical sequential (SOF13)";
        case 0xCE:
            return "arithmetic-coded hierarchical progressive (SOF14)";
        case 0xCF:
            return "arithmetic-coded hierarchical lossless (SOF15)";
        case 0xF7:
            return "JPEG-LS (SOF55)";
        default:
            return "unknown frame type";
    }
}

std::string DescribeRefusal(const JpegFacts& f) {
    if (f.bytes == 0) return "empty file";
    const uint8_t* h = f.head;
    const size_t n = f.headBytes;
    // The length test comes first, so a short file is never compared with bytes it did not supply.
    auto starts = [&](const char* magic, size_t size, size_t at = 0) {
        return n >= at + size && std::memcmp(h + at, magic, size) == 0;
    };
    if (!f.startOfImage) {
        struct Format {
            const char* magic;
            size_t size;
            size_t at;
            const char* name;
        };
        // Sizes are given explicitly because several signatures contain zero bytes, where strlen
        // would stop early. The offset serves formats whose telling bytes come after a length
        // field, such as WEBP at 8.
        static const Format kFormats[] = {
            {"\x89PNG\r\n\x1a\n", 8, 0, "PNG image"},
            {"GIF87a", 6, 0, "GIF image"},
            {"GIF89a", 6, 0, "GIF image"},
            {"BM", 2, 0, "BMP image"},
            {"II*\0", 4, 0, "TIFF image"},
            {"MM\0*", 4, 0, "TIFF image"},
            {"WEBP", 4, 8, "WebP image"},
            {"\0\0\0\x0cjP  \r\n\x87\n", 12, 0, "JPEG 2000 image"},
            {"\xff\x4f\xff\x51", 4, 0, "JPEG 2000 codestream"},
            {"\0\0\0\x0cJXL \r\n\x87\n", 12, 0, "JPEG XL image"},
            {"\xff\x0a", 2, 0, "JPEG XL image"},
            {"ftypavif", 8, 4, "AVIF image"},
            {"ftypheic", 8, 4, "HEIF image"},
            {"ftypmif1", 8, 4, "HEIF image"},
            {"8BPS", 4, 0, "Photoshop document"},
            {"%PDF", 4, 0, "PDF document"},
            {"qoif", 4, 0, "QOI image"},
        };
        for (const Format& format : kFormats) {
            if (starts(format.magic, format.size, format.at)) {
                return std::string(format.name) + ", not JPEG";
            }
        }
        // PNM stays out of the table because its digit and the whitespace after it vary. The
        // whitespace is required so that text that merely begins with P and a digit does not
        // match.
        if (n >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' &&
            (h[2] == ' ' || h[2] == '\n' || h[2] == '\r' || h[2] == '\t')) {
            return std::string("PNM image (P") + static_cast<char>(h[1]) + "), not JPEG";
        }
        if (n < 2) return "not a JPEG file (it is 1 byte long)";
        return "not a JPEG file (no start-of-image marker)";
    }
    const int m = f.frameMarker;
    // This has to come before the test for a missing frame: a file cut off between its DHP segment
    // and the first frame would otherwise be described only by broken.
    if (f.hierarchical && m != 0xC0 && m != 0xC1) {
        return "hierarchical JPEG (DHP): not supported";
    }
    if (m < 0) return f.broken;
    if (m != 0xC0 && m != 0xC1) {
        if (m == 0xC2) return "progressive JPEG (SOF2): not supported";
        if (m == 0xC3) return "lossless JPEG (SOF3): not supported";
        if (m >= 0xC5 && m <= 0xC7) {
            return "hierarchical JPEG (SOF" + std::to_string(m - 0xC0) + "): not supported";
        }
        if (m == 0xF7) return "JPEG-LS (SOF55): not supported";
        return "arithmetic-coded JPEG (SOF" + std::to_string(m - 0xC0) + "): not supported";
    }
    if (f.hierarchical) return "hierarchical JPEG (DHP): not supported";
    // A precision of 0 also arises when the frame segment was too short to be read, so it is not
    // reported as a bit depth.
    if (f.precision != 8 && f.precision != 0) {
        return std::to_string(f.precision) + "-bit JPEG: not supported (only 8-bit samples)";
    }
    const size_t count = f.components.size();
    if (count == 4) {
        return std::string(f.adobe && f.adobeTransform == 2 ? "YCCK" : "CMYK") +
               " JPEG (4 components): not supported";
    }
    if (count == 2) return "JPEG with two components: not supported";
    if (count != 1 && count != 3) {
        return "JPEG with " + std::to_string(count) + " components: not supported";
    }
    // JFIF fixes the colour space as YCbCr, so these identifiers count only when no JFIF header
    // was seen.
    if (count == 3 && !f.jfif && f.components[0].id == 1 && f.components[1].id == 4 &&
        f.components[2].id == 5) {
        return "YIQ JPEG (component identifiers 1, 4, 5): not supported";
    }
    for (const FrameComponent& c : f.components) {
        // Components padded in for a count the segment could not hold have factors 0 x 0 and are
        // caught here.
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) {
            return "sampling factors " + std::to_string(c.h) + "x" + std::to_string(c.v) +
                   ": not supported (1 to 4)";
        }
    }
    return f.broken;
}

int EstimateQuality(const JpegFacts& f, bool* exact) {
    *exact = false;
    // Component 0's table against the luminance base, other tables against chrominance.
    struct Used {
        const QuantDefinition* table;
        const uint16_t* base;
    };
    std::vector<Used> used;
    for (size_t i = 0; i < f.components.size(); ++i) {
        const int number = f.components[i].table;
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || f.components[j].table == number;
        // A table shared by several components is weighed once, against the base of the first
        // component using it. If all three share table 0, only the luminance base is compared.
        if (seen) continue;
        if (!f.quant[number].defined) return 0;
        used.push_back({&f.quant[number], i == 0 ? kLuminanceBase : kChrominanceBase});
    }
    if (used.empty()) return 0;
    int best = 0;
    int64_t bestError = INT64_MAX;
    for (int q = 1; q <= 100; ++q) {
        int64_t error = 0;
        for (const Used& u : used) {
            for (int i = 0; i < 64; ++i) {
                error +=
                    std::abs(u.table->values[i] - ScaledEntry(u.base[i], q, u.table->precision));
            }
        }
        // The strict comparison keeps the lower quality when two give the same total error. An
        // error of 0 means that all entries of the used tables agree.
        if (error < bestError) {
            bestError = error;
            best = q;
        }
    }
    *exact = bestError == 0;
    return best;
}

std::string SubsamplingName(const JpegFacts& f) {
    if (f.components.size() != 3) return "";
    const FrameComponent& y = f.components[0];
    // With both chroma components at 1 x 1, the first component's factors alone give the ratio, so
    // 2 x 1 means 4:2:2. Factors are compared as declared, without reducing them.
    for (size_t i = 1; i < 3; ++i) {
        if (f.components[i].h != 1 || f.components[i].v != 1) return "";
    }
    struct Name {
        int h, v;
        const char* name;
    };
    static const Name kNames[] = {{1, 1, "4:4:4"}, {2, 1, "4:2:2"}, {2, 2, "4:2:0"},
                                  {1, 2, "4:4:0"}, {4, 1, "4:1:1"}, {4, 2, "4:1:0"}};
    for (const Name& n : kNames) {
        if (n.h == y.h && n.v == y.v) return n.name;
    }
    return "";
}

}  // namespace linejpeg::tool
