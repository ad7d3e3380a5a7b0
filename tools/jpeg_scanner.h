// A small reader of a JPEG file's marker structure, fed the bytes as they pass (so a pipe
// is read once), for what the tool tells users: what a refused file is, and the frame,
// sampling, tables, restart interval and scans of an accepted one. It decodes nothing;
// entropy-coded data is only skipped to find the markers between scans.
//
//   JpegScanner scanner;  scanner.Feed(bytes, n) ... ;  scanner.Finish();
//   const JpegFacts& facts = scanner.facts();
//   DescribeRefusal(facts)   EstimateQuality(facts)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linejpeg::tool {

struct FrameComponent {
    int id = 0;
    int h = 0, v = 0;  // sampling factors as declared (valid files: 1..4)
    int table = 0;     // quantisation table number
};

struct QuantDefinition {
    bool defined = false;
    int precision = 0;    // 0: 8-bit entries, 1: 16-bit entries
    uint16_t values[64];  // in zig-zag order, as the DQT segment holds them
};

struct JpegFacts {
    uint64_t bytes = 0;     // bytes fed
    uint8_t head[16] = {};  // the first bytes, for recognising other formats
    size_t headBytes = 0;
    bool startOfImage = false;
    int frameMarker = -1;       // 0xC0..0xCF or 0xF7 of the first frame header; -1: none yet
    bool hierarchical = false;  // a DHP segment came before the frame
    int precision = 0;
    int width = 0, height = 0;
    std::vector<FrameComponent> components;
    QuantDefinition quant[4];  // the tables in force when the first scan began
    int restartInterval = 0;   // in force when the first scan began, in MCUs; 0: none
    int scans = 0;
    bool endOfImage = false;
    bool jfif = false;
    int densityUnit = 0, xDensity = 0, yDensity = 0;  // JFIF's fields as stored
    bool adobe = false;
    int adobeTransform = -1;
    std::string broken;  // why the marker structure could not be followed, when it broke
};

class JpegScanner {
  public:
    // stopAtFrame: nothing past the first frame header is needed (WantsMore turns false).
    explicit JpegScanner(bool stopAtFrame = false) : stopAtFrame_(stopAtFrame) {}

    void Feed(const uint8_t* data, size_t size);
    // From now on only what comes up to the frame header is wanted.
    void StopAtFrame() { stopAtFrame_ = true; }
    // The input ended: a segment cut short is noted in facts().broken.
    void Finish();
    // False once the end-of-image marker, a broken structure or (with stopAtFrame) the
    // frame header has been seen.
    bool WantsMore() const;
    const JpegFacts& facts() const { return facts_; }

  private:
    enum class State {
        kSoi0,
        kSoi1,
        kMarker,
        kCode,
        kLength0,
        kLength1,
        kSegment,
        kEntropy,
        kEntropyFf,
        kDone
    };
    void Code(uint8_t code);
    void EndSegment();
    void Break(const std::string& why);

    bool stopAtFrame_;
    State state_ = State::kSoi0;
    JpegFacts facts_;
    uint8_t marker_ = 0;
    uint32_t remaining_ = 0;  // payload bytes of the current segment still to come
    bool keep_ = false;       // the current segment's payload is collected
    std::vector<uint8_t> segment_;
    QuantDefinition tables_[4];  // as defined so far
    int restart_ = 0;
};

// What a file the library refused is, in a user's words ("progressive JPEG (SOF2): not
// supported", "PNG image, not JPEG", "empty file"); "" when the marker structure shows
// nothing the library's own result does not already say.
std::string DescribeRefusal(const JpegFacts& facts);

// The name of a frame type: "baseline (SOF0)", "extended sequential (SOF1)", ...
std::string FrameName(int marker);

// The JPEG quality whose standard tables (the Annex K tables scaled by the usual quality
// rule) come closest to the file's quantisation tables; exact is set when they match
// entry for entry. 0 when the file has no tables for its components.
int EstimateQuality(const JpegFacts& facts, bool* exact);

// "4:2:0" and the like for a three-component frame with 1 x 1 chroma, else "".
std::string SubsamplingName(const JpegFacts& facts);

}  // namespace linejpeg::tool
