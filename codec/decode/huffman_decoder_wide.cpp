// The Huffman decoder's wide twin: MCUs decoded from a 64-bit window over the bytes
// already in the stream buffer, leaving the handle exactly as DecodeHuffmanMcu would.
//
// Why the plain state can be rebuilt: the plain bit buffer reads bytes only inside
// FillBitBuffer, and whether a fill happens depends only on its bit count, the bits each
// step asks for and where a marker sits, never on the bit values. So while the window
// decodes symbols, a shadow of the plain counters (count, pending bits, bytes read) runs
// the same checks in the same order: a lookahead fill when fewer than 8 bits are held,
// the bit-by-bit fills of long codes, the fill before value bits. At the end of the MCU the
// stream position is set to the shadow's bytes read (walked over stuffed zero bytes) and the
// held bits are copied out of the window, so the next call, wide or plain, and the moment
// the end of the file is noticed are those of the plain decoder.
//
// The window runs over the buffer while it holds enough bytes for the worst MCU (every
// coefficient with a 17-bit code and 15 value bits, every byte stuffed, plus the window's
// lookahead), so it never reaches the end of the buffer and never refills. At a marker the
// window supplies zero bits without moving, which are the bits the plain decoder supplies;
// the shadow stops reading bytes there just as FillBitBuffer does. The buffer's last bytes
// are decoded from a copy that ends in a marker of its own (DecodeMcusFromCopy), MCU by MCU
// on trial: only the MCU that meets that marker goes to the plain decoder, which refills the
// buffer where it would have. A restart marker is read by the plain decoder's own step
// before the window opens.
#include <cstring>

#include "codec/decode/decode_internal.h"
#include "codec/decode/decoder_steps.h"
#include "driver/driver.h"

namespace linejpeg {
namespace {

constexpr int kFillLimit = 15;
constexpr int32_t kBytesPerBlock = 64 * 32 / 8 * 2;  // 17 + 15 bits per coefficient, stuffed
constexpr int32_t kWindowSlack = 32;
constexpr int32_t kNoMarker = 0x7FFFFFFF;

// The bits ahead, from bit 63 down; data bits, then zero bits once a marker is reached.
struct Window {
    uint64_t bits;
    int32_t count;
    const uint8_t* next;  // next stream byte
    int32_t bytesRead;    // data bytes taken from the stream (stuffed zeros not counted)
    int32_t markerAt;     // data bytes before the marker, kNoMarker while none was seen
    int32_t zeroBits;     // zero bits supplied at the marker
};

// Byte by byte, through stuffed pairs and up to a marker.
[[gnu::noinline]] Window RefillWindowByBytes(Window w) {
    while (w.count <= 56) {
        uint32_t b = 0;
        if (w.markerAt == kNoMarker) {
            b = w.next[0];
            if (b == 0xFF) {
                if (w.next[1] == 0) {
                    w.next += 2;
                    ++w.bytesRead;
                } else {
                    w.markerAt = w.bytesRead;
                    b = 0;
                }
            } else {
                ++w.next;
                ++w.bytesRead;
            }
        }
        if (w.markerAt != kNoMarker) w.zeroBits += 8;
        w.bits |= static_cast<uint64_t>(b) << (56 - w.count);
        w.count += 8;
    }
    return w;
}

// Whole bytes up to 57 bits or more: eight at a time up to the first 0xFF, a stuffed pair
// (FF 00) taken in place, and only a marker left to the byte-by-byte steps. The slow steps
// take and return their structs by value, so that the decoding loop's window and shadow
// can stay in registers.
inline void RefillWindow(Window& w) {
    while (w.count <= 56 && w.markerAt == kNoMarker) {
        uint64_t v;
        std::memcpy(&v, w.next, sizeof(v));
        // The lowest flagged byte is the first 0xFF exactly (flags above it may be false).
        const uint64_t x = ~v;
        const uint64_t ff = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
        int32_t taken = (64 - w.count) >> 3;  // 1..8 whole bytes fit
        if (ff != 0) {
            const auto first = static_cast<int32_t>(__builtin_ctzll(ff) >> 3);
            if (first < taken) taken = first;
        }
        if (taken > 0) {
            const uint64_t chunk = __builtin_bswap64(v) >> (64 - 8 * taken);
            w.bits |= chunk << (64 - w.count - 8 * taken);
            w.count += 8 * taken;
            w.next += taken;
            w.bytesRead += taken;
        }
        if (ff == 0 || w.count > 56) return;
        if (w.next[1] != 0) break;  // the 0xFF begins a marker
        w.bits |= 0xFFull << (56 - w.count);
        w.count += 8;
        w.next += 2;
        ++w.bytesRead;
    }
    if (w.count <= 56) w = RefillWindowByBytes(w);
}

// The marker-free block loop's refill: the next eight bytes ORed in below the held bits when
// none of them is 0xFF, with the bits held raised to 56 or more (count | 56 is count plus
// the whole bytes that fit, 8 x ((63 - count) >> 3)); false, the window unchanged, when one
// is. It has no branch on the bit count, which the symbols' lengths make unpredictable.
// The part of the last byte that does not fit, and the bytes beyond, land below the held
// bits: they are the stream's own next bits, at the places where the next refill (this one
// or RefillWindow) ORs the same values, so the bits below the count stay the stream's bits
// up to the first 0xFF, which no refill ORs over anything but zeros.
inline bool RefillWindowClear(Window& w) {
    uint64_t v;
    std::memcpy(&v, w.next, sizeof(v));
    const uint64_t x = ~v;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) return false;
    w.bits |= __builtin_bswap64(v) >> w.count;
    const int32_t taken = (63 - w.count) >> 3;
    w.next += taken;
    w.bytesRead += taken;
    w.count |= 56;
    return true;
}

inline uint32_t Peek(const Window& w, int n) {
    return static_cast<uint32_t>(w.bits >> (64 - n));
}

inline void Skip(Window& w, int n) {
    w.bits <<= n;
    w.count -= n;
}

// The plain decoder's counters: bits held in inputBits, pending low bits of the last byte,
// data bytes read from the stream since the MCU began.
struct Shadow {
    int32_t count;
    int32_t pending;
    int32_t bytesRead;
    int32_t markerAt;  // from the window: the shadow never reads at or past it
    // While no marker has been seen the state lives here alone, as the row of
    // kShadowSteps for (count, pending); count, pending and bytesRead are then worked out
    // when needed (ExpandShadow).
    size_t row;
};

// FillBitBuffer's decisions without the bits, where a marker may be in reach.
[[gnu::noinline]] constexpr Shadow ShadowFillNearMarker(Shadow s, int n) {
    s.count += s.pending;
    s.pending = 0;
    while (s.count < kFillLimit) {
        if (s.bytesRead < s.markerAt) {
            ++s.bytesRead;
        } else if (s.count >= n) {
            return s;  // the marker stays; the bits below n come as zeros later
        }
        if (s.count + 8 <= kFillLimit) {
            s.count += 8;
        } else {
            s.pending = s.count + 8 - kFillLimit;
            s.count = kFillLimit;
        }
    }
    return s;
}

// FillBitBuffer's decisions without the bits. Away from a marker the result depends only
// on the bits held, a = count + pending: at 15 or more the pending bits are merged and no
// byte is read; below 15 the fewest bytes that reach 15 are read (one from 7 up, else
// two), the count stops at 15 and the rest of the last byte waits as pending bits.
constexpr void ShadowFill(Shadow& s, int n) {
    if (s.bytesRead + 2 > s.markerAt) {
        s = ShadowFillNearMarker(s, n);
        return;
    }
    const int32_t a = s.count + s.pending;  // 0..21
    const int32_t bytes = (22 - a) >> 3;    // 2 below 7, 1 from 7 to 14, 0 from 15
    const int32_t total = a + 8 * bytes;
    s.count = bytes > 0 ? kFillLimit : a;
    s.pending = total - s.count;
    s.bytesRead += bytes;
}

// DecodeLongCode's consumption of a code of `length` bits searched from `first`.
[[gnu::noinline]] constexpr Shadow ShadowLongCode(Shadow s, int first, int length) {
    if (s.count < first) ShadowFill(s, first);
    s.count -= first;
    for (int l = first; l < length; ++l) {
        if (s.count < 1) ShadowFill(s, 1);
        s.count -= 1;
    }
    return s;
}

// DecodeSymbol's consumption of a code of `length` bits (1..17).
constexpr void ShadowSymbol(Shadow& s, int length) {
    if (s.count < 8) {
        ShadowFill(s, 0);
        if (s.count < 8) {
            s = ShadowLongCode(s, 1, length);
            return;
        }
    }
    if (length <= 8) {
        s.count -= length;
    } else {
        s = ShadowLongCode(s, 9, length);
    }
}

constexpr void ShadowValue(Shadow& s, int size) {
    if (s.count < size) ShadowFill(s, size);
    s.count -= size;
}

// The index of the lookahead: the next kIndexBits bits give one table entry, which takes one
// symbol or two (a code and its value bits, then maybe a second code and its value bits).
// On camera-like photographs 97.5 % of the AC symbols fit 11 bits with their value bits,
// and two fit together often enough that a lookup takes about 1.6 symbols on average.
// (12 bits take 6 % fewer instructions, but no less time, in twice the table.)
constexpr int32_t kIndexBits = 11;
static_assert(kIndexBits >= 9 && kIndexBits <= 12, "values of 11 bits fit an entry's fields");
static_assert(sizeof(HuffmanDecodeTables::lookCoded) == sizeof(CodedLookahead) << kIndexBits);

// The shadow's step for an entry while no marker has been seen, as a table: the state
// (count, pending) numbered count * 8 + pending, a row of the next states per key, rows
// kShadowRow bytes apart, so that a step is one byte load at the key's row plus the state. Away
// from a marker the plain counters move as a function of the symbols' code lengths and value sizes
// alone; the bytes read follow from the window (ExpandShadow). The table is ShadowSymbol and
// ShadowValue run on every state.
//
// Away from a marker a fill leaves 15 bits or more held, so a symbol's lookahead fill
// leaves at least 8 and a symbol of l + s <= 8 bits never fills for its value bits: every
// (l, s) with the same total up to 8 moves the counters alike (asserted below). Those form
// one class per total; any other (l, s) is a class of its own. A key is one class, or two
// classes in a row whose totals fit the index together.
constexpr int32_t kShadowStates = 23 * 8;  // count 0..22, pending 0..7
constexpr int32_t kShadowRow = 256;        // a key's row: key << 8
constexpr int32_t kSharedTotals = 8;       // classes 0..7: totals 1..8

constexpr int32_t CountClasses() {
    int32_t n = kSharedTotals;
    for (int32_t t = kSharedTotals + 1; t <= kIndexBits; ++t) n += t;  // lengths 1..t
    return n;
}
constexpr int32_t kClasses = CountClasses();

constexpr int32_t ClassOf(int32_t length, int32_t size) {
    const int32_t t = length + size;
    if (t <= kSharedTotals) return t - 1;
    int32_t c = kSharedTotals;
    for (int32_t u = kSharedTotals + 1; u < t; ++u) c += u;
    return c + length - 1;
}

struct SymbolClass {
    int8_t length;
    int8_t size;
};

constexpr SymbolClass ClassSymbol(int32_t c) {
    for (int32_t length = 1; length <= kIndexBits; ++length) {
        for (int32_t size = 0; length + size <= kIndexBits; ++size) {
            if (ClassOf(length, size) == c) {
                return {static_cast<int8_t>(length), static_cast<int8_t>(size)};
            }
        }
    }
    return {0, 0};
}

// The keys: the classes alone (key c for class c), then each pair of classes that fits.
struct ShadowKeys {
    int16_t pair[kClasses][kClasses];  // key of class a then class b; -1 where they don't fit
    SymbolClass first[kClasses * kClasses + kClasses];
    SymbolClass second[kClasses * kClasses + kClasses];  // length 0: a key of one symbol
    int32_t count;
};

constexpr ShadowKeys BuildShadowKeys() {
    ShadowKeys k{};
    for (int32_t c = 0; c < kClasses; ++c) k.first[c] = ClassSymbol(c);
    k.count = kClasses;
    for (int32_t a = 0; a < kClasses; ++a) {
        for (int32_t b = 0; b < kClasses; ++b) {
            const SymbolClass x = ClassSymbol(a);
            const SymbolClass y = ClassSymbol(b);
            k.pair[a][b] = -1;
            if (x.length + x.size + y.length + y.size > kIndexBits) continue;
            k.pair[a][b] = static_cast<int16_t>(k.count);
            k.first[k.count] = x;
            k.second[k.count] = y;
            ++k.count;
        }
    }
    return k;
}

constexpr ShadowKeys kShadowKeys = BuildShadowKeys();

// The shadow's steps for the symbols of a key.
constexpr void ShadowKeySymbols(Shadow& s, int32_t key) {
    const SymbolClass symbols[2] = {kShadowKeys.first[key], kShadowKeys.second[key]};
    for (const SymbolClass& c : symbols) {
        if (c.length == 0) break;
        ShadowSymbol(s, c.length);
        if (c.size > 0) ShadowValue(s, c.size);
    }
}

struct ShadowSteps {
    uint8_t next[kShadowKeys.count * kShadowRow];
};

constexpr ShadowSteps BuildShadowSteps() {
    ShadowSteps t{};
    for (int32_t id = 0; id < kShadowStates; ++id) {
        // States the plain counters never reach (more than 22 bits held) stay 0.
        if ((id >> 3) + (id & 7) > 22) continue;
        for (int32_t key = 0; key < kShadowKeys.count; ++key) {
            Shadow s{id >> 3, id & 7, 0, kNoMarker, 0};
            ShadowKeySymbols(s, key);
            t.next[key * kShadowRow + id] = static_cast<uint8_t>(s.count * 8 + s.pending);
        }
    }
    return t;
}

constexpr ShadowSteps kShadowSteps = BuildShadowSteps();

// Every (l, s) of a total up to 8 steps the counters as (total, 0) does.
constexpr bool SharedTotalsStepAlike() {
    for (int32_t id = 0; id < kShadowStates; ++id) {
        if ((id >> 3) + (id & 7) > 22) continue;
        for (int32_t length = 1; length <= kSharedTotals; ++length) {
            for (int32_t size = 1; length + size <= kSharedTotals; ++size) {
                Shadow a{id >> 3, id & 7, 0, kNoMarker, 0};
                Shadow b = a;
                ShadowSymbol(a, length);
                ShadowValue(a, size);
                ShadowSymbol(b, length + size);
                if (a.count != b.count || a.pending != b.pending) return false;
            }
        }
    }
    return true;
}
static_assert(SharedTotalsStepAlike());

inline void PackShadow(Shadow& s) {
    s.row = static_cast<size_t>(s.count * 8 + s.pending);
}

inline void UnpackShadow(Shadow& s) {
    const auto id = static_cast<int32_t>(s.row);
    s.count = id >> 3;
    s.pending = id & 7;
    s.bytesRead = 0;  // not used while no marker was seen
}

// The explicit counters of a shadow kept as a row. The shadow and the window have taken
// the same bits, and until the marker both hold whole bytes, so the shadow has read the
// window's data bytes less those of the data bits the window holds beyond the shadow's.
inline void ExpandShadow(const Window& w, Shadow& s) {
    UnpackShadow(s);
    s.bytesRead = w.bytesRead - (w.count - w.zeroBits - s.count - s.pending) / 8;
}

// After a refill: at the first marker the shadow leaves its row for the explicit counters.
inline void NoteMarker(const Window& w, Shadow& s) {
    if (s.markerAt == kNoMarker && w.markerAt != kNoMarker) {
        ExpandShadow(w, s);
        s.markerAt = w.markerAt;
    }
}

// The long path's steps of the row form, as tables like kShadowSteps: a code of each length
// (1..17, 17 for a search without a match) and a value of each size (1..15) on its own.
struct LongSteps {
    uint8_t code[18][kShadowStates];
    uint8_t value[16][kShadowStates];
};

constexpr LongSteps BuildLongSteps() {
    LongSteps t{};
    for (int32_t id = 0; id < kShadowStates; ++id) {
        if ((id >> 3) + (id & 7) > 22) continue;
        t.value[0][id] = static_cast<uint8_t>(id);  // no value bits: no step
        for (int32_t n = 1; n <= 17; ++n) {
            Shadow s{id >> 3, id & 7, 0, kNoMarker, 0};
            ShadowSymbol(s, n);
            t.code[n][id] = static_cast<uint8_t>(s.count * 8 + s.pending);
            if (n > 15) continue;
            s = Shadow{id >> 3, id & 7, 0, kNoMarker, 0};
            ShadowValue(s, n);
            t.value[n][id] = static_cast<uint8_t>(s.count * 8 + s.pending);
        }
    }
    return t;
}

constexpr LongSteps kLongSteps = BuildLongSteps();

// ShadowSymbol and ShadowValue on either form of the shadow.
inline void ShadowSymbolAny(Shadow& s, int length) {
    if (s.markerAt != kNoMarker) {
        ShadowSymbol(s, length);
        return;
    }
    s.row = kLongSteps.code[length][s.row];
}

inline void ShadowValueAny(Shadow& s, int size) {
    if (s.markerAt != kNoMarker) {
        ShadowValue(s, size);
        return;
    }
    s.row = kLongSteps.value[size][s.row];
}

// A code longer than the 8-bit lookahead, searched length by length from 9 in the window's
// bits: its length << 8 | its symbol (17 bits without a match give symbol 0, as in
// DecodeLongCode). Only the bits go in, in a register, so that the caller's window and
// shadow stay in registers across the call.
[[gnu::noinline]] uint32_t LongCode(uint64_t bits, const HuffmanTable& table) {
    const HuffmanDecodeTables& d = table.derived.decode;
    int length = 9;
    auto code = static_cast<int32_t>(bits >> (64 - 9));
    while (length <= 16 && code > d.maxCode[length]) {
        ++length;
        code = static_cast<int32_t>(bits >> (64 - length));
    }
    if (length > 16) return 17u << 8;
    const uint32_t symbol = table.huffval[(d.valPtr[length] + code - d.minCode[length]) & 0xFF];
    return (static_cast<uint32_t>(length) << 8) | symbol;
}

// The symbol at the window's head. The window holds at least 17 bits.
inline int DecodeSymbolWide(Window& w, Shadow& s, const HuffmanTable& table) {
    const HuffmanDecodeTables& d = table.derived.decode;
    const uint32_t look = Peek(w, 8);
    int length = d.lookLength[look];
    int symbol;
    if (length > 0) {
        symbol = d.lookSymbol[look];
    } else {
        const uint32_t found = LongCode(w.bits, table);
        length = static_cast<int>(found >> 8);
        symbol = static_cast<int>(found & 0xFF);
    }
    Skip(w, length);
    ShadowSymbolAny(s, length);
    return symbol;
}

// EXTEND of `size` (1..15) value bits without a branch, the sign being unpredictable:
// below 2^(size - 1), the top bit clear, the value is negative and the offset is added.
inline int32_t ExtendWide(int32_t v, int size) {
    return v + (((v >> (size - 1)) - 1) & kExtendOffset[size]);
}

inline int32_t ReceiveExtendWide(Window& w, Shadow& s, int size) {
    const auto v = static_cast<int32_t>(Peek(w, size));
    Skip(w, size);
    ShadowValueAny(s, size);
    return ExtendWide(v, size);
}

// A lookCoded entry, for the next kIndexBits bits: one symbol with its value bits, or two
// in a row. An AC entry stores `first` at k + firstAt and `second` at k + lastAt, and then
// moves k to k + lastAt + 1: for one coefficient lastAt = firstAt and second = first, so
// that the second store writes the same value again; a run of 16 zeros stores 0 at its
// last position, which is 0 already (nothing is stored behind k). So one coefficient, two,
// or either with a run of 16 zeros take the same path. Its kinds above 63 stand for the
// entries that end a block or need the long path, so that one comparison (k + lastAt >
// 63) separates those from the common case and also catches the entries that would carry
// k past 63: where the first symbol fills position 63, the second bits are the next
// block's DC code; past 63 (corrupt data) the plain decoder ends the block after the first
// symbol. Both then go the long path, one symbol at a time.
//   kLastValue    a coefficient (or a run of 16 zeros) at firstAt, then an end of block;
//                 an end of block alone is one too, storing 0 at k (firstAt 0), where
//                 nothing is stored yet, so that every end of block takes one test;
//   kValueBeyond  a code that fits the index, of firstAt bits, whose value of `first` bits
//                 (run in `second`) does not: taken in the decoding loop (bits 0);
//   kLongPath     no code fits the index (bits 0).
// DC entries have a form of their own (kDcIndexBits below). Every field is a whole byte or
// two, so that the decoding loop loads each with one instruction.
constexpr uint8_t kLastValue = 64;
constexpr uint8_t kValueBeyond = 65;
constexpr uint8_t kLongPath = 66;

static_assert(kShadowKeys.count <= 256 && kShadowStates <= kShadowRow, "keys fit a byte");

// The shadow's step for an entry while it keeps its row form (no marker seen).
inline void StepShadowRow(Shadow& s, const CodedLookahead& entry) {
    s.row = kShadowSteps.next[size_t{entry.key} * kShadowRow + s.row];
}

// The shadow's steps for an entry on either form.
inline void ShadowCoded(Shadow& s, const CodedLookahead& entry) {
    if (s.markerAt == kNoMarker) {
        StepShadowRow(s, entry);
        return;
    }
    ShadowKeySymbols(s, entry.key);
}

// An entry's bits skipped and the shadow stepped.
inline void TakeCoded(Window& w, Shadow& s, const CodedLookahead& entry) {
    Skip(w, entry.bits);
    ShadowCoded(s, entry);
}

// The stores of an entry of one or two coefficients at k (k + lastAt <= 63).
[[gnu::always_inline]] inline void StoreCoded(const CodedLookahead& entry, const uint16_t* q,
                                              int16_t* coef, size_t k) {
    const size_t first = k + entry.firstAt;
    const size_t last = k + entry.lastAt;
    coef[kNaturalOrder[first]] = static_cast<int16_t>(entry.first * q[first]);
    coef[kNaturalOrder[last]] = static_cast<int16_t>(entry.second * q[last]);
}

// An AC entry with k + lastAt above 63: true when it ends the block here (its bits taken
// and its coefficient stored), false when the symbol at k needs the long path. Where the
// coefficient would fill position 63 the block ends after it and the bits that follow are
// the next block's DC code, so the symbol goes the long path instead (so does an end of
// block alone at 63). Both conditions make one branch: which kind an entry is, and where
// a block ends, are hard to predict.
inline bool EndsBlock(Window& w, Shadow& s, const CodedLookahead& entry, const uint16_t* q,
                      int16_t* coef, int k) {
    const int32_t at = k + entry.firstAt;
    if (!((entry.lastAt == kLastValue) & (at <= 62))) return false;
    coef[kNaturalOrder[at]] = static_cast<int16_t>(entry.first * q[at]);
    TakeCoded(w, s, entry);
    return true;
}

// A code of entry.firstAt bits and its value of entry.first bits (1..15), the index's
// entry for it being kValueBeyond, while no marker has been seen: the value, extended, the
// shadow stepped as the long path's would be. The window holds 56 bits or more: the symbol
// takes at most 11 + 15, and the shadow's fills after it read at most 22 bits further, all
// within the bytes the window has looked at.
inline int32_t TakeValueBeyond(Window& w, Shadow& s, const CodedLookahead& entry) {
    const int length = entry.firstAt;
    const int size = entry.first;
    Skip(w, length);
    s.row = kLongSteps.code[length][s.row];
    auto v = static_cast<int32_t>(Peek(w, size));
    Skip(w, size);
    s.row = kLongSteps.value[size][s.row];
    return ExtendWide(v, size);
}

// How far ahead the window must be. The shadow's fills read a byte only while it holds
// fewer than 15 bits, so the bytes they read start less than 15 bits past the consumed
// position of the fill; the window must have looked at those bytes to know whether a
// marker lies there. An entry takes at most kIndexBits bits (12 at most), so its fills
// read below 12 + 15 bits past where it starts: 32 bits in the window leave a margin. A
// DC entry takes up to 9 + 15 bits, and its last fill (for the value) reads below 9 + 15
// bits past its start. A symbol of the long path (a code and its value, up to 32 bits)
// gets a full window of 57 bits or more.
constexpr int32_t kLookaheadWindow = 32;

inline void TopUpWindow(Window& w, Shadow& s) {
    if (w.count < kLookaheadWindow) {
        RefillWindow(w);
        NoteMarker(w, s);
    }
}

// A DC entry, for the next kDcIndexBits bits: a code of firstAt bits and its `second` value
// bits (0..15), bits their total, or bits 0 for a code longer than the index. `first`
// holds 2^size - 1 and lastAt 63 - size, for the value worked out below. A block takes
// one DC lookup, at a place as unpredictable as the difference itself, so its table is
// kept to 4 KB (the AC index would make it 16 KB, evicted between one block's lookup and
// the next); the values then come from the window instead of the entry, whatever their
// size, and a DC code of up to 9 bits never leaves the common path.
constexpr int32_t kDcIndexBits = 9;

// The DC difference of such an entry from the window's bits, before they are skipped:
// the value bits, extended without a branch. For size 0, (u >> 1) >> 63 is 0 and the
// offset is 0, whatever bit follows the code.
inline int32_t DcDifference(const Window& w, const CodedLookahead& entry) {
    const uint64_t u = w.bits << entry.firstAt;
    const auto v = static_cast<int32_t>((u >> 1) >> entry.lastAt);
    const auto positive = static_cast<int32_t>(static_cast<int64_t>(u) >> 63);
    return v - (entry.first & ~positive);
}

// The shadow's steps for a DC entry while no marker has been seen: the code, then its value.
inline void StepShadowDc(Shadow& s, const CodedLookahead& entry) {
    s.row = kLongSteps.value[entry.second][kLongSteps.code[entry.firstAt][s.row]];
}

}  // namespace

namespace {

constexpr CodedLookahead MakeCoded(int32_t bits, int32_t lastAt, int32_t firstAt, int32_t key,
                                   int32_t first, int32_t second) {
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(lastAt), static_cast<uint8_t>(firstAt),
            static_cast<uint8_t>(key),  static_cast<int16_t>(first),  static_cast<int16_t>(second)};
}

void BuildDcLookahead(HuffmanTable& table) {
    constexpr uint32_t kPatterns = 1u << kDcIndexBits;
    HuffmanDecodeTables& d = table.derived.decode;
    for (uint32_t p = 0; p < kPatterns; ++p) d.lookCoded[p] = MakeCoded(0, 0, 0, 0, 0, 0);
    uint32_t code = 0;
    int k = 0;
    for (int l = 1; l <= kDcIndexBits; ++l) {
        for (int j = 0; j < table.bits[l] && k < 256; ++j, ++k, ++code) {
            int32_t size = table.huffval[k];
            if (size > 15) size = 0;  // a category without value bits
            const int spare = kDcIndexBits - l;
            for (uint32_t t = 0; t < (1u << spare); ++t) {
                d.lookCoded[(code << spare) + t] =
                    MakeCoded(l + size, 63 - size, l, 0, (1 << size) - 1, size);
            }
        }
        code <<= 1;
    }
}

}  // namespace

void BuildCodedLookahead(HuffmanTable& table, bool dc) {
    if (dc) {
        BuildDcLookahead(table);
        return;
    }
    constexpr uint32_t kPatterns = 1u << kIndexBits;
    HuffmanDecodeTables& d = table.derived.decode;
    // The code each pattern begins with, as its symbol << 8 | its length (0: none fits).
    uint16_t leading[kPatterns] = {};
    uint32_t code = 0;
    int k = 0;
    for (int l = 1; l <= kIndexBits; ++l) {
        // Codes in list order, as BuildDecodeTables numbers them.
        for (int j = 0; j < table.bits[l] && k < 256; ++j, ++k, ++code) {
            const int spare = kIndexBits - l;
            for (uint32_t t = 0; t < (1u << spare); ++t) {
                leading[(code << spare) + t] = static_cast<uint16_t>(table.huffval[k] << 8 | l);
            }
        }
        code <<= 1;
    }
    // A symbol at the head of `pattern` that fits with its value bits: its class, bits,
    // run (15 with no value: a run of 16 zeros; -1: an end of block) and value.
    struct Found {
        int32_t cls, bits, run, value;
    };
    const auto find = [&](uint32_t pattern, Found& f) {
        const int32_t l = leading[pattern & (kPatterns - 1)] & 0xFF;
        if (l == 0) return false;
        const int32_t symbol = leading[pattern & (kPatterns - 1)] >> 8;
        int32_t size = dc ? symbol : symbol & 15;
        if (size > 15) size = 0;  // a DC category without value bits
        if (l + size > kIndexBits) return false;
        f.cls = ClassOf(l, size);
        f.bits = l + size;
        f.run = dc ? 0 : symbol >> 4;
        f.value = 0;
        if (size > 0) {
            f.value = ExtendWide(
                static_cast<int32_t>((pattern >> (kIndexBits - f.bits)) & ((1u << size) - 1)),
                size);
        } else if (!dc && f.run != 15) {
            f.run = -1;
        }
        return true;
    };
    for (uint32_t pattern = 0; pattern < kPatterns; ++pattern) {
        CodedLookahead& e = d.lookCoded[pattern];
        Found a{};
        if (!find(pattern, a)) {
            const int32_t l = leading[pattern] & 0xFF;
            if (l == 0) {
                e = MakeCoded(0, dc ? 0 : kLongPath, 0, 0, 0, 0);
            } else {
                // The code fits, its value bits do not (find refused l + size only).
                const int32_t symbol = leading[pattern] >> 8;
                e = MakeCoded(0, dc ? 0 : kValueBeyond, l, 0, dc ? symbol : symbol & 15,
                              dc ? 0 : symbol >> 4);
            }
            continue;
        }
        if (dc) {
            e = MakeCoded(a.bits, 0, 0, a.cls, a.value, a.value);
            continue;
        }
        if (a.run < 0) {
            e = MakeCoded(a.bits, kLastValue, 0, a.cls, 0, 0);
            continue;
        }
        Found b{};
        if (a.bits == kIndexBits || !find(pattern << a.bits, b) || a.bits + b.bits > kIndexBits) {
            e = MakeCoded(a.bits, a.run, a.run, a.cls, a.value, a.value);
            continue;
        }
        const int32_t key = kShadowKeys.pair[a.cls][b.cls];
        const int32_t bits = a.bits + b.bits;
        if (b.run < 0) {
            e = MakeCoded(bits, kLastValue, a.run, key, a.value, 0);
            continue;
        }
        const int32_t second = a.run + 1 + b.run;
        e = MakeCoded(bits, second, a.run, key, a.value, b.value);
    }
}

namespace {

// The window over the stream from the plain decoder's state: its held bits first
// (inputBits' low inputBitCount bits, then the pending ones), then the buffered bytes.
// `bytes` holds the stream's bytes from its read position on (the buffer, or a copy).
inline void OpenWindow(const DecoderWork& work, const uint8_t* bytes, Window& w, Shadow& s) {
    w.bits = 0;
    w.count = work.inputBitCount + work.pendingBitCount;
    if (work.inputBitCount > 0) {
        w.bits = static_cast<uint64_t>(work.inputBits) << (64 - work.inputBitCount);
    }
    if (work.pendingBitCount > 0) {
        const uint64_t low = work.pendingBits & ((1u << work.pendingBitCount) - 1);
        w.bits |= low << (64 - w.count);
    }
    w.next = bytes;
    w.bytesRead = 0;
    w.markerAt = kNoMarker;
    w.zeroBits = 0;
    s = Shadow{work.inputBitCount, work.pendingBitCount, 0, kNoMarker, 0};
    PackShadow(s);
}

// The plain decoder's state: its bytes read, its held bits from the window's head. `bytes`
// is where the window was opened (OpenWindow).
inline void CloseWindow(DecoderWork& work, StreamBuffer& stream, const uint8_t* bytes, Window& w,
                        Shadow s) {
    RefillWindow(w);
    if (s.markerAt == kNoMarker) ExpandShadow(w, s);
    // The shadow is a few data bytes behind the window's next byte: walk back over them.
    // Between the stream position and the window's next byte there are only data bytes
    // and stuffed pairs (FF 00; an FF followed by anything else is a marker, where the
    // window stops), so a 00 after an FF is the second byte of a pair.
    const uint8_t* p = w.next;
    for (int32_t n = w.bytesRead - s.bytesRead; n > 0; --n) {
        p -= p - bytes >= 2 && p[-1] == 0 && p[-2] == 0xFF ? 2 : 1;
    }
    const auto consumed = static_cast<int32_t>(p - bytes);
    stream.position += consumed;
    stream.count -= consumed;
    work.inputBitCount = s.count;
    work.inputBits = s.count > 0 ? static_cast<uint32_t>(w.bits >> (64 - s.count)) : 0;
    work.pendingBitCount = s.pending;
    work.pendingBits =
        s.pending > 0 ? static_cast<uint32_t>((w.bits << s.count) >> (64 - s.pending)) : 0;
}

// An AC symbol longer than the lookahead, or with more value bits than it holds, from a
// window of 57 bits or more: k advanced as DecodeHuffmanMcu does, the coefficient stored.
// False at the end of the block.
inline bool DecodeLongAc(Window& w, Shadow& s, const HuffmanTable& table, const uint16_t* q,
                         int16_t* coef, int& k) {
    const int rs = DecodeSymbolWide(w, s, table);
    const int r = rs >> 4;
    const int size = rs & 15;
    if (size > 0) {
        k += r;
        const int32_t v = ReceiveExtendWide(w, s, size);
        if (k > 63) return false;
        coef[kNaturalOrder[k]] = static_cast<int16_t>(v * q[k]);
        ++k;
        return true;
    }
    if (r != 15) return false;
    k += 16;
    return true;
}

// The DC difference of a block from a window of 57 bits or more, by symbol and value.
inline int32_t DecodeLongDc(Window& w, Shadow& s, const HuffmanTable& table) {
    const int sym = DecodeSymbolWide(w, s, table);
    return sym > 0 && sym <= 15 ? ReceiveExtendWide(w, s, sym) : 0;
}

// Block b of an MCU from coefficient k on (0: from its DC difference), with either form of
// the shadow: the steps taken once the window has met a marker.
[[gnu::noinline]] void DecodeBlockFrom(Window& w, Shadow& s, DecompressState& state,
                                       CoefBlock** blocks, int b, int k) {
    const int i = state.mcuMembership[b];
    const ComponentInfo& c = *state.scanComponents[i];
    const uint16_t* q = state.quantTables[c.quantSelector]->values;
    int16_t* coef = blocks[b]->coef;
    if (k == 0) {
        TopUpWindow(w, s);
        const HuffmanTable& dcTable = *state.dcTables[c.dcSelector];
        int32_t diff = 0;
        const CodedLookahead& dcEntry = dcTable.derived.decode.lookCoded[Peek(w, kDcIndexBits)];
        if (dcEntry.bits != 0) {
            diff = DcDifference(w, dcEntry);
            Skip(w, dcEntry.bits);
            ShadowSymbolAny(s, dcEntry.firstAt);
            ShadowValueAny(s, dcEntry.second);
        } else {
            RefillWindow(w);
            NoteMarker(w, s);
            diff = DecodeLongDc(w, s, dcTable);
        }
        state.lastDc[i] = static_cast<int16_t>(state.lastDc[i] + diff);
        coef[0] = static_cast<int16_t>(static_cast<int32_t>(state.lastDc[i]) * q[0]);
        k = 1;
    }
    const HuffmanTable& acTable = *state.acTables[c.acSelector];
    const CodedLookahead* acLook = acTable.derived.decode.lookCoded;
    while (k < 64) {
        TopUpWindow(w, s);
        const CodedLookahead& entry = acLook[Peek(w, kIndexBits)];
        if (k + entry.lastAt <= 63) {
            TakeCoded(w, s, entry);
            StoreCoded(entry, q, coef, static_cast<size_t>(k));
            k += entry.lastAt + 1;
            continue;
        }
        if (EndsBlock(w, s, entry, q, coef, k)) break;
        RefillWindow(w);
        NoteMarker(w, s);
        if (!DecodeLongAc(w, s, acTable, q, coef, k)) break;
    }
}

// One MCU's blocks from the window, with either form of the shadow.
inline void DecodeBlocks(Window& w, Shadow& s, DecompressState& state, CoefBlock** blocks) {
    for (int b = 0; b < state.blocksInMcu; ++b) DecodeBlockFrom(w, s, state, blocks, b, 0);
}

// What the blocks of an MCU decode with, looked up once per row instead of once per block.
struct BlockPlan {
    const uint16_t* q;
    const CodedLookahead* dcLook;
    const CodedLookahead* acLook;
    const HuffmanTable* dcTable;
    const HuffmanTable* acTable;
    int16_t* lastDc;
};

inline void PlanBlocks(DecompressState& state, BlockPlan* plan) {
    for (int b = 0; b < state.blocksInMcu; ++b) {
        const int i = state.mcuMembership[b];
        const ComponentInfo& c = *state.scanComponents[i];
        plan[b].q = state.quantTables[c.quantSelector]->values;
        plan[b].dcTable = state.dcTables[c.dcSelector];
        plan[b].acTable = state.acTables[c.acSelector];
        plan[b].dcLook = plan[b].dcTable->derived.decode.lookCoded;
        plan[b].acLook = plan[b].acTable->derived.decode.lookCoded;
        plan[b].lastDc = &state.lastDc[i];
    }
}

// One MCU's blocks while the window has met no marker, the common case: the shadow keeps
// its row form and no step asks about markers. Returns -1 after the MCU, or b * 64 + k when
// a refill met a marker before the symbol at k of block b (0: its DC difference); the
// caller finishes the MCU with DecodeRestOfMcu. Inlined into the loops over MCUs, with
// the window and the shadow in locals whose address is never taken, so that they stay in
// registers.
[[gnu::always_inline]] inline int DecodeBlocksAway(Window& w, Shadow& s, const BlockPlan* plan,
                                                   int blocksInMcu, CoefBlock** blocks) {
    for (int b = 0; b < blocksInMcu; ++b) {
        const BlockPlan& p = plan[b];
        const uint16_t* q = p.q;
        int16_t* coef = blocks[b]->coef;
        if (w.count < kLookaheadWindow) {
            RefillWindow(w);
            if (w.markerAt != kNoMarker) [[unlikely]]
                return b * 64;
        }
        int32_t diff;
        const CodedLookahead& dcEntry = p.dcLook[Peek(w, kDcIndexBits)];
        if (dcEntry.bits != 0) [[likely]] {
            diff = DcDifference(w, dcEntry);
            Skip(w, dcEntry.bits);
            StepShadowDc(s, dcEntry);
        } else {
            RefillWindow(w);
            if (w.markerAt != kNoMarker) return b * 64;
            diff = DecodeLongDc(w, s, *p.dcTable);
        }
        *p.lastDc = static_cast<int16_t>(*p.lastDc + diff);
        coef[0] = static_cast<int16_t>(static_cast<int32_t>(*p.lastDc) * q[0]);

        // Each round refills to 56 bits or more, which leaves the lookahead window (32 bits)
        // for a second entry of up to kIndexBits bits, so that one refill serves two.
        // k as wide as a pointer, so that the indexes built from it need no widening.
        const CodedLookahead* acLook = p.acLook;
        size_t k = 1;
        // No test of k < 64 in the common case: at k = 64 every entry fails the test of
        // its last position (64 + lastAt > 63), so the block's end is noticed there, at the
        // cost of one needless look at the table.
        for (;;) {
            if (!RefillWindowClear(w)) [[unlikely]] {
                if (k >= 64) break;
                RefillWindow(w);
                if (w.markerAt != kNoMarker) [[unlikely]]
                    return b * 64 + static_cast<int>(k);
            }
            const CodedLookahead* entry = &acLook[Peek(w, kIndexBits)];
            if (k + entry->lastAt <= 63) [[likely]] {
                Skip(w, entry->bits);
                StepShadowRow(s, *entry);
                StoreCoded(*entry, q, coef, k);
                k += entry->lastAt + 1;
                entry = &acLook[Peek(w, kIndexBits)];
                if (k + entry->lastAt <= 63) [[likely]] {
                    Skip(w, entry->bits);
                    StepShadowRow(s, *entry);
                    StoreCoded(*entry, q, coef, k);
                    k += entry->lastAt + 1;
                    continue;
                }
            }
            if (k >= 64 || EndsBlock(w, s, *entry, q, coef, static_cast<int>(k))) break;
            if (entry->lastAt == kValueBeyond) [[unlikely]] {
                if (w.count <= 56 && !RefillWindowClear(w)) {
                    RefillWindow(w);
                    if (w.markerAt != kNoMarker) return b * 64 + static_cast<int>(k);
                }
                const int32_t v = TakeValueBeyond(w, s, *entry);
                k += entry->second;
                if (k > 63) break;  // a run past position 63: the block ends (corrupt data)
                coef[kNaturalOrder[k]] = static_cast<int16_t>(v * q[k]);
                if (++k >= 64) break;
                continue;
            }
            RefillWindow(w);
            if (w.markerAt != kNoMarker) return b * 64 + static_cast<int>(k);
            int at = static_cast<int>(k);
            if (!DecodeLongAc(w, s, *p.acTable, q, coef, at) || at >= 64) break;
            k = static_cast<size_t>(at);
        }
    }
    return -1;
}

// The rest of an MCU after DecodeBlocksAway met a marker at `at`.
[[gnu::noinline]] void DecodeRestOfMcu(Window& w, Shadow& s, DecompressState& state,
                                       CoefBlock** blocks, int at) {
    NoteMarker(w, s);
    DecodeBlockFrom(w, s, state, blocks, at / 64, at % 64);
    for (int b = at / 64 + 1; b < state.blocksInMcu; ++b)
        DecodeBlockFrom(w, s, state, blocks, b, 0);
}

inline bool RestartDue(const DecompressState& state) {
    return state.restartInterval != 0 && state.restartsToGo == 0;
}

// The copy of the buffer's last bytes: at most a worst-case MCU, then a marker of its own
// and room for the window's eight-byte loads at it.
constexpr int32_t kCopyBytes = kMaxBlocksInMcu * kBytesPerBlock + kWindowSlack;
constexpr int32_t kCopyEnd = 16;

// MCUs of the row from m on while the buffer holds fewer bytes than the worst MCU may need
// (stream.count < the window's bound), from a window over a copy of those bytes that ends in
// a marker: the window cannot read past them, and an MCU is kept when the window has not
// met that marker, for then every bit it took is the stream's own, and every byte the
// plain decoder would have read for it lies in the buffer. The first MCU that meets it is
// undone (its blocks cleared, the predictors and the restart count put back) and the state
// before it handed back: *plainNext is then set, and that MCU is the plain decoder's, which
// refills the buffer where it has to. A marker of the stream's own (both bytes in the
// buffer) is met as in the buffer itself, and the window then reads no further. Returns the
// next MCU.
[[gnu::noinline]] int32_t DecodeMcusFromCopy(DriverContext& ctx, DecompressState& state,
                                             const BlockPlan* plan, const McuBlockWalk& walk,
                                             int32_t m, bool* plainNext) {
    StreamBuffer& stream = ctx.stream;
    const int32_t n = stream.count;
    uint8_t copy[kCopyBytes + kCopyEnd];
    if (n > 0) std::memcpy(copy, stream.position, static_cast<size_t>(n));
    std::memset(copy + n, 0, kCopyEnd);
    copy[n] = 0xFF;
    copy[n + 1] = 0xD9;
    Window w;
    Shadow s;
    OpenWindow(ctx.decoder, copy, w, s);
    CoefBlock* list[kMaxBlocksInMcu];
    *plainNext = false;
    while (m < state.mcusPerRow && !RestartDue(state)) {
        const Window before = w;
        const Shadow shadowBefore = s;
        int16_t lastDc[sizeof state.lastDc / sizeof state.lastDc[0]];
        std::memcpy(lastDc, state.lastDc, sizeof lastDc);
        const auto restartsToGo = state.restartsToGo;
        if (state.restartInterval != 0) --state.restartsToGo;
        walk.List(m, list);
        if (w.markerAt == kNoMarker) {
            const int at = DecodeBlocksAway(w, s, plan, state.blocksInMcu, list);
            // A marker whose FF is the buffer's last byte may yet be a stuffed pair. The
            // blocks are cleared for the plain decoder, which expects zeros (what the window
            // stored came from the stream's bits, and would be stored again alike).
            if (at >= 0 && w.next - copy >= n - 1) {
                for (int b = 0; b < state.blocksInMcu; ++b) *list[b] = CoefBlock{};
                std::memcpy(state.lastDc, lastDc, sizeof lastDc);
                state.restartsToGo = restartsToGo;
                w = before;
                s = shadowBefore;
                *plainNext = true;
                break;
            }
            if (at >= 0) DecodeRestOfMcu(w, s, state, list, at);
        } else {
            DecodeBlocks(w, s, state, list);
        }
        ++m;
    }
    CloseWindow(ctx.decoder, stream, copy, w, s);
    return m;
}

}  // namespace

int DecodeHuffmanRowWide(DriverContext& ctx, DecompressState& state, BlockArray* coefRows) {
    StreamBuffer& stream = ctx.stream;
    const int32_t needed = state.blocksInMcu * kBytesPerBlock + kWindowSlack;
    const McuBlockWalk walk(state, coefRows);
    CoefBlock* list[kMaxBlocksInMcu];
    BlockPlan plan[kMaxBlocksInMcu];
    PlanBlocks(state, plan);
    int32_t m = 0;
    while (m < state.mcusPerRow) {
        // The plain decoder's first step of the MCU; the window then opens on an empty bit
        // buffer.
        if (RestartDue(state)) {
            const int r = ProcessRestart(ctx, state);
            if (r != IffOk) return r;
        }
        if (stream.count < needed) {
            bool plainNext = false;
            m = DecodeMcusFromCopy(ctx, state, plan, walk, m, &plainNext);
            if (plainNext) {
                walk.List(m, list);
                const int r = DecodeHuffmanMcu(ctx, state, list);
                if (r != IffOk) return r;
                ++m;
            }
            continue;
        }
        // One window across as many MCUs as the buffer and the restart interval allow. The
        // window's next byte is at or past the plain decoder's position, so the bytes after
        // it bound the bytes left for the next MCU from below.
        const uint8_t* end = stream.position + stream.count;
        const auto more = [&](const Window& w) {
            return m < state.mcusPerRow && end - w.next >= needed && !RestartDue(state);
        };
        Window w;
        Shadow s;
        OpenWindow(ctx.decoder, stream.position, w, s);
        {
            // Until a marker is met: local copies, never passed by address.
            Window lw = w;
            Shadow ls = s;
            int at = -1;
            do {
                if (state.restartInterval != 0) --state.restartsToGo;
                walk.List(m, list);
                at = DecodeBlocksAway(lw, ls, plan, state.blocksInMcu, list);
                if (at >= 0) break;
                ++m;
            } while (more(lw));
            w = lw;
            s = ls;
            if (at >= 0) {
                DecodeRestOfMcu(w, s, state, list, at);
                ++m;
            }
        }
        while (w.markerAt != kNoMarker && more(w)) {
            if (state.restartInterval != 0) --state.restartsToGo;
            walk.List(m, list);
            DecodeBlocks(w, s, state, list);
            ++m;
        }
        CloseWindow(ctx.decoder, stream, stream.position, w, s);
    }
    return IffOk;
}

int StartHuffmanDecoderWide(DriverContext& ctx, DecompressState& state) {
    const int r = StartHuffmanDecoder(ctx, state);
    if (r != IffOk) return r;
    // Once per table: the components of a scan often share theirs (StartHuffmanDecoder
    // has checked the selectors).
    bool built[2][4] = {};
    for (int i = 0; i < state.compsInScan; ++i) {
        const ComponentInfo& c = *state.scanComponents[i];
        if (!built[0][c.dcSelector]) BuildCodedLookahead(*state.dcTables[c.dcSelector], true);
        if (!built[1][c.acSelector]) BuildCodedLookahead(*state.acTables[c.acSelector], false);
        built[0][c.dcSelector] = true;
        built[1][c.acSelector] = true;
    }
    return IffOk;
}

void InstallHuffmanDecoderWide(DecoderKernels& k) {
    k.startEntropyDecoder = StartHuffmanDecoderWide;
    k.decodeMcuRowOneComponent = DecodeMcuRowWide;
    k.decodeMcuRowInterleaved = DecodeMcuRowWide;
}

}  // namespace linejpeg
