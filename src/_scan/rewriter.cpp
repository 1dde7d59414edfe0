#include "rewriter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "tolvimer/bytes.hpp"
#include "tolvimer/demangle.hpp"

namespace tolvimer::scan {
namespace {

// Byte classes, one bit each.
enum : std::uint16_t {
    NAME = 1,            // may not come before `_` of a candidate: A-Z a-z 0-9 _ $ .
    LEGACY = 2,          // a legacy name byte after the first: A-Z a-z 0-9 _ $
    V0 = 4,              // a v0 name byte after the tag: A-Z a-z 0-9 _
    SUFFIX = 8,          // a suffix byte after its dot: A-Z a-z 0-9 _ $ . @ ! # % & * ? ^ ~ -
    BARE_BEFORE = 16,    // may come before a bare candidate: blanks < ( [ { ' " ` , ;
    BARE_AFTER = 32,     // may come after a bare candidate: blanks > ) ] } ' " ` , ; :
    START = 64,          // may begin a candidate: _ Z R
    RUN = 128,           // no separator: a suffix byte or `+`
    SHORTEN_RUN = 256,   // no separator when names are shortened too: a RUN byte, `:`, `[` or `]`
    HEX = 512,           // a lower-case hexadecimal digit
    BEFORE_HASH = 1024,  // may come before `::h` and a hash: A-Z a-z 0-9 _ } > ]
    AFTER_NAME = 2048,   // A-Z a-z 0-9 _ $: no hash ends before it
    BEFORE_CRATE = 4096  // no crate name begins after it: A-Z a-z 0-9 _ $ . :
};

constexpr std::array<std::uint16_t, 256> make_classes() {
    std::array<std::uint16_t, 256> table{};
    auto mark = [&table](std::size_t byte, unsigned bits) {
        table[byte] = static_cast<std::uint16_t>(table[byte] | bits);
    };
    auto add = [&mark](const char* bytes, unsigned bits) {
        for (const char* p = bytes; *p != '\0'; ++p) mark(static_cast<unsigned char>(*p), bits);
    };
    for (std::size_t c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        if (digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            mark(c, NAME | LEGACY | V0 | SUFFIX | RUN | SHORTEN_RUN | BEFORE_HASH | AFTER_NAME | BEFORE_CRATE);
        }
        if (digit || (c >= 'a' && c <= 'f')) mark(c, HEX);
    }
    add("_", NAME | LEGACY | V0 | SUFFIX | RUN | SHORTEN_RUN | BEFORE_HASH | AFTER_NAME | BEFORE_CRATE);
    add("$", NAME | LEGACY | SUFFIX | RUN | SHORTEN_RUN | AFTER_NAME | BEFORE_CRATE);
    add(".", NAME | SUFFIX | RUN | SHORTEN_RUN | BEFORE_CRATE);
    add("@!#%&*?^~-", SUFFIX | RUN | SHORTEN_RUN);
    add("+", RUN | SHORTEN_RUN);
    add(":[]", SHORTEN_RUN);
    add(":", BEFORE_CRATE);
    add("}>]", BEFORE_HASH);
    add("\t\n\v\f\r <([{'\"`,;", BARE_BEFORE);
    add("\t\n\v\f\r >)]}'\"`,;:", BARE_AFTER);
    add("_ZR", START);
    return table;
}

constexpr std::array<std::uint16_t, 256> classes = make_classes();

inline bool has(char c, std::uint16_t bit) noexcept {
    return (classes[static_cast<unsigned char>(c)] & bit) != 0;
}

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The first index from `from` on whose byte is not of class `bit`.
inline std::size_t skip_class(std::string_view text, std::size_t from, std::uint16_t bit) noexcept {
    const char* const data = text.data();
    // Four bytes a step while four remain: names are long.
    for (; from + 4 <= text.size(); from += 4) {
        if (!has(data[from], bit)) return from;
        if (!has(data[from + 1], bit)) return from + 1;
        if (!has(data[from + 2], bit)) return from + 2;
        if (!has(data[from + 3], bit)) return from + 3;
    }
    while (from < text.size() && has(data[from], bit)) ++from;
    return from;
}

// The first index from `from` on whose byte is no name byte: A-Z a-z 0-9 _,
// and `$` in a legacy name; skip_class(text, from, LEGACY or V0). Sixteen
// bytes a step where SSE2 is there (not in the portable build): most names
// are tens of bytes long.
inline std::size_t skip_name(std::string_view text, std::size_t from, bool legacy) noexcept {
#if TOLVIMER_SSE2
    const char* const data = text.data();
    for (; from + 16 <= text.size(); from += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        // Letters of either case, after `| 0x20`, and digits: unsigned
        // ranges, each checked as min(x, top) == x.
        const __m128i letter = _mm_sub_epi8(_mm_or_si128(block, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i digit = _mm_sub_epi8(block, _mm_set1_epi8('0'));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter),
                                    _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('_')));
        if (legacy) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('$')));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(hits)) & 0xFFFFu;
        if (others != 0) return from + lowest_set_bit(others);
    }
#endif
    return skip_class(text, from, legacy ? LEGACY : V0);
}

// The first index from `from` on whose byte is no suffix byte:
// skip_class(text, from, SUFFIX). The letters, digits, `_`, `$` and `.` that
// make most of a suffix (the rest of a legacy name that holds `..`, say)
// sixteen bytes a step where SSE2 is there, the other suffix bytes one at a
// time.
inline std::size_t skip_suffix(std::string_view text, std::size_t from) noexcept {
#if TOLVIMER_SSE2
    const char* const data = text.data();
    while (from + 16 <= text.size()) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        const __m128i letter = _mm_sub_epi8(_mm_or_si128(block, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i digit = _mm_sub_epi8(block, _mm_set1_epi8('0'));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter),
                                    _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit));
        hits = _mm_or_si128(
            hits, _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('_')), _mm_cmpeq_epi8(block, _mm_set1_epi8('$'))));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('.')));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(hits)) & 0xFFFFu;
        if (others == 0) {
            from += 16;
            continue;
        }
        from += lowest_set_bit(others);
        if (!has(data[from], SUFFIX)) return from;
        ++from;
    }
#endif
    return skip_class(text, from, SUFFIX);
}

// The index of the first byte from `at` on that may begin a candidate (`_`,
// `Z` or `R`), or `size`. Sixteen bytes a step where SSE2 is there (every
// x86-64 processor; not in the portable build): most bytes of a text are
// none of the three.
inline std::size_t find_start(const char* data, std::size_t at, std::size_t size) noexcept {
#if TOLVIMER_SSE2
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i z = _mm_set1_epi8('Z');
    const __m128i r = _mm_set1_epi8('R');
    for (; at + 16 <= size; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, underscore), _mm_cmpeq_epi8(block, z)),
                                          _mm_cmpeq_epi8(block, r));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) {
            while ((mask & 1u) == 0) {
                mask >>= 1;
                ++at;
            }
            return at;
        }
    }
#endif
    while (at < size && !has(data[at], START)) ++at;
    return at;
}

// After the name of a candidate, from `at`: an optional suffix (a dot and
// suffix bytes, as long as possible).
inline std::size_t after_suffix(std::string_view text, std::size_t at) noexcept {
    if (at < text.size() && text[at] == '.') return skip_suffix(text, at + 1);
    return at;
}

// Whether a bare candidate may end right before `at`: at the end of the
// text, before a BARE_AFTER byte, or before `+` and a digit (an offset).
inline bool bare_may_end(std::string_view text, std::size_t at) noexcept {
    if (at == text.size()) return true;
    if (has(text[at], BARE_AFTER)) return true;
    return text[at] == '+' && at + 1 < text.size() && is_digit(text[at + 1]);
}

// The end of a legacy name (`Z` at `at`), or 0.
inline std::size_t legacy_name_end(std::string_view text, std::size_t at) noexcept {
    if (at + 2 >= text.size() || text[at] != 'Z' || text[at + 1] != 'N') return 0;
    const char first = text[at + 2];
    if (!is_digit(first) && first != 'E') return 0;
    return skip_name(text, at + 3, /*legacy=*/true);
}

// The end of a v0 name (`R` at `at`), or 0. Its tag begins the path of an
// item: `N`, `I`, `M`, `X` or `Y`, only `N` or `I` after a bare `R`.
inline std::size_t v0_name_end(std::string_view text, std::size_t at, bool bare) noexcept {
    if (at + 1 >= text.size() || text[at] != 'R') return 0;
    switch (text[at + 1]) {
        case 'N':
        case 'I': break;
        case 'M':
        case 'X':
        case 'Y':
            if (bare) return 0;
            break;
        default: return 0;
    }
    return skip_name(text, at + 2, /*legacy=*/false);
}

// A bare candidate whose name ends at `name_end`: with a suffix, a
// BARE_AFTER byte (or the end, or an offset) must follow the suffix;
// without, one of those or `@` must follow the name.
inline std::size_t bare_end(std::string_view text, std::size_t name_end) noexcept {
    if (name_end < text.size() && text[name_end] == '.') {
        const std::size_t end = skip_suffix(text, name_end + 1);
        return bare_may_end(text, end) ? end : 0;
    }
    if (bare_may_end(text, name_end) || (name_end < text.size() && text[name_end] == '@')) return name_end;
    return 0;
}

// A candidate that does not demangle is tried again without what follows
// one of its last MAX_CUTS `.` and `@` (from index 2 on), longest first.
constexpr std::size_t MAX_CUTS = 8;

// A replacement longer than EXPANSION times its candidate plus SLACK is
// large: it is written on its own, not gathered with the text around it
// (v0 back-references let a short symbol demangle to up to a megabyte).
constexpr std::size_t EXPANSION = 16;
constexpr std::size_t SLACK = 64;

// The cache is emptied when the bytes it holds (with a rough count of the
// overhead of an entry) would pass this.
constexpr std::size_t CACHE_BYTES = std::size_t{1} << 24;
constexpr std::size_t ENTRY_OVERHEAD = 100;

// Rewritten text is handed to the sink when this much has gathered.
constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 20;

constexpr std::size_t INLINE_OUTPUT_BYTES = 512;

// Candidates found at a time, before their replacements are looked up.
constexpr std::size_t BATCH = 16;

struct Found {
    std::size_t start;
    std::size_t end;
    std::uint64_t hash;
};

}  // namespace

std::size_t candidate_end(std::string_view piece, std::size_t start) noexcept {
    const char first = piece[start];
    const bool at_start = start == 0;
    if (first == '_') {
        if (!at_start && has(piece[start - 1], NAME)) return 0;
        std::size_t at = start + 1;
        if (at < piece.size() && piece[at] == '_') ++at;
        if (at >= piece.size()) return 0;
        std::size_t end = piece[at] == 'Z' ? legacy_name_end(piece, at) : v0_name_end(piece, at, /*bare=*/false);
        return end == 0 ? 0 : after_suffix(piece, end);
    }
    if (!at_start && !has(piece[start - 1], BARE_BEFORE)) return 0;
    const std::size_t name_end =
        first == 'Z' ? legacy_name_end(piece, start) : v0_name_end(piece, start, /*bare=*/true);
    return name_end == 0 ? 0 : bare_end(piece, name_end);
}

namespace {

// The index of the first `:` or `[` from `at` on, or `size`: only there can
// a name be shortened. Sixteen bytes a step where SSE2 is there (not in the
// portable build): most text holds neither.
inline std::size_t find_shorten_mark(const char* data, std::size_t at, std::size_t size) noexcept {
#if TOLVIMER_SSE2
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i bracket = _mm_set1_epi8('[');
    for (; at + 16 <= size; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, colon), _mm_cmpeq_epi8(block, bracket))));
        if (mask != 0) return at + lowest_set_bit(mask);
    }
#endif
    while (at < size && data[at] != ':' && data[at] != '[') ++at;
    return at;
}

}  // namespace

bool shorten_names(std::string_view text, std::string& out) {
    out.clear();
    std::size_t copied = 0;  // the bytes of `text` before this are in `out`
    const std::size_t size = text.size();
    std::size_t at = 0;
    while ((at = find_shorten_mark(text.data(), at, size)) < size) {
        if (text[at] == ':') {
            // `::h` and 16 lower-case hexadecimal digits after the end of an
            // element, not followed by more of a name or by `::`.
            constexpr std::size_t HASH_SIZE = 19;
            if (at > 0 && has(text[at - 1], BEFORE_HASH) && size - at >= HASH_SIZE && text[at + 1] == ':' &&
                text[at + 2] == 'h' && skip_class(text.substr(0, at + HASH_SIZE), at + 3, HEX) == at + HASH_SIZE) {
                const std::size_t end = at + HASH_SIZE;
                const bool more_name = end < size && has(text[end], AFTER_NAME);
                const bool more_path = end + 1 < size && text[end] == ':' && text[end + 1] == ':';
                if (!more_name && !more_path) {
                    out.append(text.data() + copied, at - copied);
                    copied = at = end;
                    continue;
                }
            }
            ++at;
            continue;
        }
        // `[` after a crate name that begins a path (the whole run of name
        // bytes before it, after none of A-Z a-z 0-9 _ $ . :, and not
        // beginning with a digit), then 1 to 16 lower-case hexadecimal
        // digits, `]` and `::`: the brackets go.
        const std::size_t name_end = at;
        std::size_t name_start = name_end;
        while (name_start > 0 && has(text[name_start - 1], V0)) --name_start;
        const bool crate = name_start < name_end && !is_digit(text[name_start]) &&
                           (name_start == 0 || !has(text[name_start - 1], BEFORE_CRATE));
        if (crate) {
            constexpr std::size_t MAX_DIGITS = 16;
            const std::size_t digits_end =
                skip_class(text.substr(0, std::min(size, name_end + 2 + MAX_DIGITS)), name_end + 1, HEX);
            const std::size_t digits = digits_end - name_end - 1;
            if (digits >= 1 && digits <= MAX_DIGITS && size - digits_end >= 3 && text[digits_end] == ']' &&
                text[digits_end + 1] == ':' && text[digits_end + 2] == ':') {
                out.append(text.data() + copied, name_end - copied);
                copied = at = digits_end + 1;
                continue;
            }
        }
        ++at;
    }
    if (copied == 0) return false;
    out.append(text.data() + copied, size - copied);
    return true;
}

namespace {

// Whether `text`, which begins with `@`, is the `@` part of a candidate:
// `@` or `@@`, then one or more letters, digits, `_` and `.` up to the end.
// It names a symbol version (`@@GLIBC_2.2.5`) or what a tool points at
// (`@plt`), and is kept after the demangled name of what comes before it.
bool is_at_part(std::string_view text) noexcept {
    const std::size_t start = text.size() > 1 && text[1] == '@' ? 2 : 1;
    if (start >= text.size()) return false;
    for (std::size_t at = start; at < text.size(); ++at) {
        if (!has(text[at], V0) && text[at] != '.') return false;
    }
    return true;
}

// Whether the filter takes `output`, what the core made of `name`, as the
// replacement of `name`: not when it is empty, nor when it is nothing but
// the trailing text of the name (`_ZNE.cold` gives `.cold`, a legacy name
// that is a hash element alone gives nothing).
bool takes_output(std::string_view name, std::string_view output) noexcept {
    if (output.empty()) return false;
    return !(output[0] == '.' && output.size() <= name.size() && name.substr(name.size() - output.size()) == output);
}

// The length of `text` without the `.llvm.` suffix that the core removes
// before it reads a name: the first `.llvm.` of the text, when only digits,
// `A`-`F` and `@` follow it.
std::size_t visible_size(std::string_view text) noexcept {
    constexpr std::string_view LLVM = ".llvm.";
    std::size_t rest = text.size();
    while (rest > 0 &&
           (is_digit(text[rest - 1]) || (text[rest - 1] >= 'A' && text[rest - 1] <= 'F') || text[rest - 1] == '@')) {
        --rest;
    }
    if (rest < LLVM.size() || text.substr(rest - LLVM.size(), LLVM.size()) != LLVM) return text.size();
    if (text.substr(0, rest - 1).find(LLVM) != std::string_view::npos) return text.size();
    return rest - LLVM.size();
}

// Legacy names of C++ (a C++ demangler's to show, which a Rust one would
// show wrongly): an element that begins with `_GLOBAL__N`, as the anonymous
// namespaces of C++ do, and no hash element at the end, which every legacy
// Rust name has.
bool is_cxx_legacy_name(std::string_view candidate) noexcept {
    std::size_t at = candidate.size() > 1 && candidate[0] == '_' && candidate[1] == '_' ? 1 : 0;
    if (candidate.size() > at && candidate[at] == '_') ++at;
    if (candidate.size() < at + 3 || candidate[at] != 'Z' || candidate[at + 1] != 'N') return false;
    at += 2;
    constexpr std::string_view ANONYMOUS = "_GLOBAL__N";
    constexpr std::size_t HASH_SIZE = 17;  // `h` and 16 hexadecimal digits
    bool anonymous = false;
    std::string_view last;
    while (at < candidate.size() && candidate[at] != 'E') {
        std::size_t length = 0;
        const std::size_t digits_start = at;
        while (at < candidate.size() && is_digit(candidate[at])) {
            length = length * 10 + static_cast<std::size_t>(candidate[at] - '0');
            if (length > candidate.size()) return false;
            ++at;
        }
        if (at == digits_start || length > candidate.size() - at) return false;
        last = candidate.substr(at, length);
        anonymous = anonymous || last.substr(0, ANONYMOUS.size()) == ANONYMOUS;
        at += length;
    }
    if (at == candidate.size() || !anonymous) return false;
    if (last.size() == HASH_SIZE && last[0] == 'h') {
        bool hex = true;
        for (const char c : last.substr(1))
            hex = hex && (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (hex) return false;
    }
    return true;
}

// The renderings of the extents of one candidate: the candidate up to one
// of its ends (its own end, the start of its `@` part, a cut point). Each
// extent is rendered at most once, and an extent is not rendered at all
// when the outcome of a longer one shows that it fails too.
//
// That follows from how the core reads a name. Each read of the text moves
// forward, but for back-references, which jump to an earlier position;
// `.` and `@` (the bytes at the cut points) are never grammar characters,
// and the end of the text reads as none either. So an extent Q and a
// longer one P (Q a prefix of what the core reads of P) are read alike
// until a read passes the end of Q, and the only read that can pass a byte
// (rather than stop at it as an error) is the text of an identifier or a
// legacy element, whose length a run of decimal digits gives. When no such
// text can end past the end of Q and up to the end of P, the readings of Q
// and P differ only in that Q errs where P errs too, and in a work budget
// that is smaller for Q (it grows with the text). Then:
// - P's rendering failed (invalid syntax, recursion limit, size limit):
//   Q's fails as well. The other way round, a rendering of Q that holds an
//   error marker (invalid syntax, recursion limit) shows that P's writes it
//   too: P is read alike up to there, with a larger budget.
// - P is no symbol: neither is Q, unless P failed only on its trailing
//   text, which would have begun with the byte after Q; that is no flaw of
//   a trailing text when it is `.`, so only an `@` there asks for Q's
//   rendering.
// - P demangled to a form that the filter does not take (nothing but its
//   trailing text): Q demangles to that form without the bytes of P's
//   trailing text past Q, or fails; whether the filter takes that is
//   checked on the form itself.
// A digit run whose text could end past the first `.` of the candidate (the
// end of its name bytes) is the only way into what follows that dot; when
// no run of the name bytes can, all that follows is never read, and no
// digit run counts at all. The class errs on the side of rendering: a digit
// counts wherever a reading of a length might begin at it. That is wherever
// a reading ends right before it, which for a digit after another digit or
// after a `B`, `G` or `L` is only the end of an identifier's or element's
// text: every other reading that ends in a digit is a length of 0 (whose
// end counts as the end of a text here), and these letters are read as
// tags followed by a base-62 number, as digits of one, or as the namespace
// of a nested path (followed by a path), never as the last byte of what
// comes before an identifier.
class ExtentRenderer {
public:
    ExtentRenderer(std::string_view candidate, bool include_hash, std::atomic<std::uint64_t>& renderings) noexcept
        : candidate_(candidate), buffer_(/*alternate_form=*/!include_hash), renderings_(renderings) {}

    // Sets `out` to the demangled form of the first `end` bytes of the
    // candidate, or of their longest shorter extent (up to one of their
    // last MAX_CUTS `.` and `@`) that demangles followed by the rest of
    // them, and returns true; or returns false.
    bool demangle_extent(std::size_t end, std::string& out) {
        if (extent(end, out)) return true;
        std::size_t cuts = 0;
        for (std::size_t cut = end; cut-- > 2 && cuts < MAX_CUTS;) {
            if (candidate_[cut] != '.' && candidate_[cut] != '@') continue;
            ++cuts;
            if (extent(cut, out)) {
                out.append(candidate_.substr(cut, end - cut));
                return true;
            }
        }
        return false;
    }

    // Renders the first `end` bytes of the candidate, for the outcome to be
    // known when they are asked for.
    void prepare(std::size_t end) {
        std::string unused;
        (void)extent(end, unused);
    }

private:
    enum class Verdict : std::uint8_t {
        taken,             // demangled to a form the filter takes
        not_taken,         // demangled to nothing but its trailing text
        marked,            // failed with an error marker: invalid syntax, recursion limit
        rendering_failed,  // size limit (of the output or of the work budget)
        not_a_symbol,
        unexplained,  // a fault of the core: nothing is concluded from it
    };
    struct Tried {
        std::size_t end;
        std::size_t visible;  // what the core reads of it: without an `.llvm.` suffix
        Verdict verdict;
        std::size_t output_start;  // of a form not taken, in outputs_
        std::size_t output_size;
    };
    // Two sequences of extents: at most 1 + MAX_CUTS ends each.
    static constexpr std::size_t MAX_TRIED = 2 * (1 + MAX_CUTS);
    // Digit runs are looked at no further than this: a length of more
    // digits reaches past any candidate shorter than a hundred million
    // bytes, and longer candidates conclude nothing.
    static constexpr std::size_t MAX_LENGTH_DIGITS = 8;
    static constexpr std::size_t MAX_CONCLUDING_SIZE = 100000000;

    // Sets `out` to the demangled form of the first `end` bytes of the
    // candidate and returns true, or returns false.
    bool extent(std::size_t end, std::string& out) {
        for (std::size_t index = 0; index < tried_count_; ++index) {
            // A taken form ends the search: it is never asked for again.
            if (tried_[index].end == end && tried_[index].verdict != Verdict::taken) return false;
        }
        const std::string_view name = candidate_.substr(0, end);
        if (tried_count_ != 0 && fails_as_a_longer_one(name, visible_size(name))) return false;
        buffer_.clear();
        renderings_.fetch_add(1, std::memory_order_relaxed);
        const DemangleOutcome outcome = tolvimer::demangle(name, buffer_);
        Verdict verdict = Verdict::unexplained;
        switch (outcome.status) {
            case DemangleStatus::demangled:
                verdict = takes_output(name, buffer_.view()) ? Verdict::taken : Verdict::not_taken;
                break;
            case DemangleStatus::not_a_symbol: verdict = Verdict::not_a_symbol; break;
            case DemangleStatus::invalid_syntax:
            case DemangleStatus::recursion_limit: verdict = Verdict::marked; break;
            case DemangleStatus::size_limit: verdict = Verdict::rendering_failed; break;
            // A fault stops the rewriting, as tolvimer.demangle reports it
            // (MemoryError, tolvimer.InternalFailure).
            case DemangleStatus::out_of_memory:
            case DemangleStatus::internal_fault: throw CoreFault(outcome.status, buffer_.out_of_memory());
        }
        if (verdict == Verdict::taken) {
            out.assign(buffer_.view());
            return true;
        }
        Tried tried{end, visible_size(name), verdict, outputs_.size(), 0};
        if (verdict == Verdict::not_taken) {
            outputs_.append(buffer_.view());
            tried.output_size = buffer_.size();
        }
        if (tried_count_ < MAX_TRIED) tried_[tried_count_++] = tried;
        return false;
    }

    // Whether the outcome of a longer extent already tried shows that
    // `name`, of which the core reads `visible` bytes, fails (see the class).
    bool fails_as_a_longer_one(std::string_view name, std::size_t visible) {
        for (std::size_t index = 0; index < tried_count_; ++index) {
            const Tried& longer = tried_[index];
            if (longer.visible < visible) {
                // A shorter extent whose rendering holds an error marker:
                // a longer one, read alike up to that marker, writes it too
                // (its larger work budget cannot run out before).
                if (longer.verdict == Verdict::marked && reads_alike(longer.visible, visible)) return true;
                continue;
            }
            if (!reads_alike(visible, longer.visible)) continue;
            switch (longer.verdict) {
                case Verdict::marked:
                case Verdict::rendering_failed: return true;
                case Verdict::not_a_symbol:
                    if (visible == candidate_.size() || candidate_[visible] != '@') return true;
                    break;
                case Verdict::not_taken: {
                    const std::size_t dropped = longer.visible - visible;
                    if (dropped > longer.output_size) break;
                    const std::string_view form(outputs_.data() + longer.output_start, longer.output_size - dropped);
                    if (!takes_output(name, form)) return true;
                    break;
                }
                case Verdict::taken:
                case Verdict::unexplained: break;
            }
        }
        return false;
    }

    // Whether no identifier or element text can end past `shorter` and up
    // to `longer` (where the candidate is read alike up to both ends).
    bool reads_alike(std::size_t shorter, std::size_t longer) {
        if (!scanned_) scan_digit_runs();
        if (!concluding_) return false;
        if (name_bytes_only_) return true;
        const auto first = std::upper_bound(text_ends_.begin(), text_ends_.end(), shorter);
        return first == text_ends_.end() || *first > longer;
    }

    // Finds where the texts whose lengths the digit runs of the candidate
    // could give would end.
    void scan_digit_runs() {
        scanned_ = true;
        const std::string_view text = candidate_;
        concluding_ = text.size() < MAX_CONCLUDING_SIZE;
        if (!concluding_) return;
        const std::size_t first_dot = std::min(text.find('.'), text.size());
        // The first end past the first dot of a text whose length a run of
        // the name bytes gives (a run of them ends where they do). Reading
        // goes on past the dot only from there, and comes back before it
        // only through a back-reference (`B`) after the dot: without one, a
        // run between the dot and there is never read.
        std::size_t first_reach = SIZE_MAX;
        const bool backref_after_dot = text.find('B', first_dot) != std::string_view::npos;
        text_ends_.clear();
        // Whether a text may end right before each byte: a length may begin
        // there, whatever byte comes before it.
        ends_before_.assign(text.size(), false);
        for (std::size_t run_end = 0; run_end < text.size();) {
            if (!is_digit(text[run_end])) {
                ++run_end;
                continue;
            }
            const std::size_t run_start = run_end;
            while (run_end < text.size() && is_digit(text[run_end])) ++run_end;
            const bool name_bytes = run_end <= first_dot;
            const auto add = [&](std::size_t from, std::size_t text_end) {
                if (!name_bytes && !backref_after_dot && from < first_reach) return;
                text_ends_.push_back(text_end);
                if (text_end < text.size()) ends_before_[text_end] = true;
                if (name_bytes && text_end > first_dot) first_reach = std::min(first_reach, text_end);
            };
            // An identifier may skip a `_` after its length; a legacy
            // element does not.
            const std::size_t skipped = run_end < text.size() && text[run_end] == '_' ? 1 : 0;
            // The value of the digits from each of the last
            // MAX_LENGTH_DIGITS of the run to its end.
            std::size_t values[MAX_LENGTH_DIGITS] = {};
            const std::size_t low = run_end - std::min(run_end - run_start, MAX_LENGTH_DIGITS);
            std::size_t scale = 1;
            for (std::size_t at = run_end, value = 0; at-- > low;) {
                value += static_cast<std::size_t>(text[at] - '0') * scale;
                scale *= 10;
                values[at - low] = value;
            }
            // From the left, so that a length of 0 lets one begin right
            // after it.
            for (std::size_t at = run_start; at < run_end; ++at) {
                const bool first = at == run_start && (at == 0 || !reads_a_number_after(text[at - 1]));
                if (!first && !ends_before_[at]) continue;
                if (at >= low) {
                    add(at, run_end + values[at - low]);
                    add(at, run_end + values[at - low] + skipped);
                }
                // A v0 length that begins with 0 is 0 and ends there.
                if (text[at] == '0') {
                    const std::size_t after = at + 1;
                    add(at, after + (after < text.size() && text[after] == '_' ? 1 : 0));
                }
            }
        }
        name_bytes_only_ = first_reach == SIZE_MAX;
        std::sort(text_ends_.begin(), text_ends_.end());
    }

    // Whether `c` is read as a tag followed by a base-62 number (`B` a
    // back-reference, `G` a binder, `L` a lifetime) wherever the core reads
    // it other than as a base-62 digit, a namespace or a byte of a text.
    static bool reads_a_number_after(char c) noexcept { return c == 'B' || c == 'G' || c == 'L'; }

    std::string_view candidate_;
    GrowableBuffer<INLINE_OUTPUT_BYTES> buffer_;
    std::atomic<std::uint64_t>& renderings_;
    Tried tried_[MAX_TRIED];
    std::size_t tried_count_ = 0;
    std::string outputs_;
    bool scanned_ = false;
    bool concluding_ = false;
    bool name_bytes_only_ = false;
    std::vector<std::size_t> text_ends_;
    std::vector<bool> ends_before_;
};

}  // namespace

void Rewriter::replacement(std::string_view candidate, std::string& out) const {
    if (is_cxx_legacy_name(candidate)) {
        out.assign(candidate);
        return;
    }
    ExtentRenderer extents(candidate, include_hash_, renderings_);
    const std::size_t at = candidate.find('@');
    if (at != std::string_view::npos && is_at_part(candidate.substr(at))) {
        // The whole candidate first, out of turn: when its rendering fails,
        // that of what comes before the `@` part mostly follows from it.
        extents.prepare(candidate.size());
        if (extents.demangle_extent(at, out)) {
            out.append(candidate.substr(at));
            return;
        }
    }
    if (!extents.demangle_extent(candidate.size(), out)) out.assign(candidate);
}

std::uint64_t ReplacementCache::hash(std::string_view candidate) noexcept {
    // Two lanes of 8 bytes each, so that the multiplications overlap.
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15u;
    const char* const data = candidate.data();
    const std::size_t size = candidate.size();
    std::uint64_t a = size * multiplier;
    std::uint64_t b = ~size;
    std::size_t at = 0;
    for (; at + 16 <= size; at += 16) {
        std::uint64_t first;
        std::uint64_t second;
        std::memcpy(&first, data + at, 8);
        std::memcpy(&second, data + at + 8, 8);
        a = (a ^ first) * multiplier;
        b = (b ^ second) * multiplier;
        a ^= a >> 29;
        b ^= b >> 31;
    }
    // The rest: whole words, the last of them ending at the end (it may
    // overlap the one before), so that every load has a fixed size.
    if (size >= 8) {
        for (; at < size; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + std::min(at, size - 8), 8);
            a = (a ^ word) * multiplier;
            a ^= a >> 29;
        }
    } else {
        std::uint64_t word = 0;
        for (std::size_t index = 0; index < size; ++index) {
            word |= std::uint64_t{static_cast<unsigned char>(data[index])} << (8 * index);
        }
        a = (a ^ word) * multiplier;
        a ^= a >> 29;
    }
    std::uint64_t h = a ^ (b * 0xD6E8FEB86659FD93u);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93u;
    return h ^ (h >> 32);
}

namespace {

constexpr std::size_t CACHE_LINE = 64;

// Slots tried for one candidate, from the slot its hash gives on.
constexpr std::size_t MAX_PROBES = 16;
// Slots looked at for the entry to prefetch.
constexpr std::size_t PREFETCH_PROBES = 4;
constexpr std::size_t FIRST_SLOTS = 1024;

// Reads the byte at `address`, for the processor to fetch its line: a load
// it carries out wherever a prefetch hint may be dropped (a miss of the
// translation of its page, which is common for the entries of a large
// cache, costly on a virtual machine, and ends many prefetches there).
inline void load(const char* address) noexcept {
    const char byte = *static_cast<const volatile char*>(address);
    (void)byte;
}

inline std::uint32_t tag_of(std::uint64_t hash) noexcept {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    return tag == 0 ? 1 : tag;
}

}  // namespace

bool ReplacementCache::find(std::string_view candidate, std::uint64_t hash,
                            std::string_view& replacement) const noexcept {
    if (slots_.empty()) return false;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t probe = 0; probe < MAX_PROBES; ++probe) {
        const Slot& slot = slots_[(hash + probe) & mask];
        if (slot.tag == 0) return false;
        if (slot.tag == tag && slot.key_size == candidate.size() &&
            std::memcmp(bytes_.data() + slot.offset, candidate.data(), candidate.size()) == 0) {
            replacement = std::string_view(bytes_.data() + slot.offset + slot.key_size, slot.value_size);
            return true;
        }
    }
    return false;
}

void ReplacementCache::prefetch_slot(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void ReplacementCache::prefetch_entry(std::uint64_t hash) const noexcept {
    if (slots_.empty()) return;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    // The first slots of the probe sequence, which hold most entries (most
    // often in the line that prefetch_slot fetched): the entry of the first
    // whose tag is that of `hash`.
    for (std::size_t probe = 0; probe < PREFETCH_PROBES; ++probe) {
        const Slot& slot = slots_[(hash + probe) & mask];
        if (slot.tag == 0) return;
        if (slot.tag != tag) continue;
        const char* const entry = bytes_.data() + slot.offset;
        const std::size_t size = std::size_t{slot.key_size} + slot.value_size;
        for (std::size_t line = 0; line < size && line < 4 * CACHE_LINE; line += CACHE_LINE) prefetch(entry + line);
        load(entry);
        return;
    }
}

void ReplacementCache::clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    bytes_.clear();
    entries_ = 0;
    counted_bytes_ = 0;
}

void ReplacementCache::grow() {
    std::vector<Slot> old(slots_.empty() ? FIRST_SLOTS : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.tag == 0) continue;
        const std::uint64_t h = hash(std::string_view(bytes_.data() + slot.offset, slot.key_size));
        for (std::size_t probe = 0; probe < MAX_PROBES; ++probe) {
            Slot& target = slots_[(h + probe) & mask];
            if (target.tag == 0) {
                target = slot;
                break;
            }
        }
    }
}

void ReplacementCache::insert(std::string_view candidate, std::uint64_t hash, std::string_view replacement) {
    const std::size_t size = candidate.size() + replacement.size();
    if (size + ENTRY_OVERHEAD > CACHE_BYTES) return;
    if (counted_bytes_ + size + ENTRY_OVERHEAD > CACHE_BYTES) clear();
    if (2 * (entries_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t probe = 0; probe < MAX_PROBES; ++probe) {
        Slot& slot = slots_[(hash + probe) & mask];
        if (slot.tag != 0) continue;
        const std::size_t offset = bytes_.size();
        bytes_.insert(bytes_.end(), candidate.begin(), candidate.end());
        bytes_.insert(bytes_.end(), replacement.begin(), replacement.end());
        slot = Slot{tag_of(hash), static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(candidate.size()),
                    static_cast<std::uint32_t>(replacement.size())};
        ++entries_;
        counted_bytes_ += size + ENTRY_OVERHEAD;
        return;
    }
}

std::ptrdiff_t Rewriter::first_separator(std::string_view text) const noexcept {
    const std::uint16_t run = shorten_ ? SHORTEN_RUN : RUN;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!has(text[at], run)) return static_cast<std::ptrdiff_t>(at);
    }
    return -1;
}

std::ptrdiff_t Rewriter::last_separator(std::string_view text) const noexcept {
    const std::uint16_t run = shorten_ ? SHORTEN_RUN : RUN;
    for (std::size_t at = text.size(); at-- > 0;) {
        if (!has(text[at], run)) return static_cast<std::ptrdiff_t>(at);
    }
    return -1;
}

template <class Work>
bool Rewriter::with_buffers(Work&& work) {
    if (buffers_in_use_) {
        Buffers own;
        return work(own);
    }
    struct Release {
        Rewriter& owner;
        ~Release() {
            owner.buffers_.output.clear();
            owner.buffers_in_use_ = false;
        }
    } release{*this};
    buffers_in_use_ = true;
    buffers_.output.clear();
    return work(buffers_);
}

bool Rewriter::rewrite(std::string_view piece, std::size_t skip, Sink& sink) {
    return with_buffers([&](Buffers& buffers) {
        if (shorten_ && shorten_names(piece, buffers.shortened)) piece = buffers.shortened;
        return rewrite_into(piece, skip, sink, buffers.output, /*finish=*/true);
    });
}

bool Rewriter::rewrite_joined(std::string_view head, std::size_t skip, std::string_view body, Sink& sink) {
    const std::ptrdiff_t first = first_separator(body);
    if (head.empty() || first < 0) {
        // Nothing to join, or all of it: one piece.
        if (head.empty()) return rewrite(body, skip, sink);
        std::string whole;
        whole.reserve(head.size() + body.size());
        whole.append(head).append(body);
        return rewrite(whole, skip, sink);
    }
    // The separator that ends the joined part is the context of the rest.
    const auto cut = static_cast<std::size_t>(first);
    const std::string_view rest = body.substr(cut);
    return with_buffers([&](Buffers& buffers) {
        buffers.joined.assign(head).append(body.substr(0, cut + 1));
        std::string_view start = buffers.joined;
        std::string_view end = rest;
        if (shorten_ && shorten_names(start, buffers.shortened)) start = buffers.shortened;
        if (shorten_ && shorten_names(end, buffers.shortened_rest)) end = buffers.shortened_rest;
        return rewrite_into(start, skip, sink, buffers.output, /*finish=*/false) &&
               rewrite_into(end, 1, sink, buffers.output, /*finish=*/true);
    });
}

bool Rewriter::rewrite_into(std::string_view piece, std::size_t skip, Sink& sink, std::string& out, bool finish) {
    // Text is gathered in `out` (after what it holds) only once a candidate
    // has been replaced, or when it is to be kept there; until then the
    // piece itself is written, without a copy.
    std::string replaced;
    std::size_t copied = skip;  // the bytes of `piece` before this are written or in `out`
    bool gathering = !finish;
    const char* const data = piece.data();
    const std::size_t size = piece.size();
    std::size_t at = skip;
    // Candidates are found a batch at a time, and looked up two batches
    // later: the slots of a batch are fetched into the processor's cache
    // while it is found, and the entries in them while the next one is;
    // the waits for memory overlap instead of adding up.
    Found batches[3][BATCH];
    std::size_t counts[3] = {0, 0, 0};
    const auto fill = [&](std::size_t which) {
        std::size_t count = 0;
        while (count < BATCH) {
            at = find_start(data, at, size);
            if (at >= size) break;
            const std::size_t end = candidate_end(piece, at);
            if (end == 0) {
                ++at;
                continue;
            }
            const std::uint64_t hash = ReplacementCache::hash(piece.substr(at, end - at));
            cache_.prefetch_slot(hash);
            batches[which][count++] = Found{at, end, hash};
            at = end;
        }
        counts[which] = count;
    };
    const auto prefetch_entries = [&](std::size_t which) {
        for (std::size_t index = 0; index < counts[which]; ++index) cache_.prefetch_entry(batches[which][index].hash);
    };
    fill(0);
    fill(1);
    prefetch_entries(0);
    for (std::size_t current = 0; counts[current] != 0; current = (current + 1) % 3) {
        fill((current + 2) % 3);
        prefetch_entries((current + 1) % 3);
        for (std::size_t index = 0; index < counts[current]; ++index) {
            const Found& found = batches[current][index];
            const std::string_view candidate = piece.substr(found.start, found.end - found.start);
            std::string_view substitute;
            if (cache_.find(candidate, found.hash, substitute)) {
                if (substitute == candidate) continue;
            } else {
                replacement(candidate, replaced);
                // Failures and large replacements are kept too: each costs
                // a rendering, which the cache is there to save.
                cache_.insert(candidate, found.hash, replaced);
                if (replaced == candidate) continue;
                substitute = replaced;
            }
            if (!gathering) {
                gathering = true;
                out.reserve(out.size() + size - copied + (size - copied) / 4);
            }
            out.append(data + copied, found.start - copied);
            copied = found.end;
            if (substitute.size() > EXPANSION * candidate.size() + SLACK) {
                // The cache may change during a write (a call from inside
                // it): a copy of the replacement is written.
                if (substitute.data() != replaced.data()) replaced.assign(substitute);
                if (!out.empty() && !sink.write(out)) return false;
                out.clear();
                if (!sink.write(replaced)) return false;
                continue;
            }
            out.append(substitute);
            if (out.size() >= FLUSH_BYTES) {
                if (!sink.write(out)) return false;
                out.clear();
            }
        }
    }
    if (!gathering) {
        if (!out.empty()) {
            if (!sink.write(out)) return false;
            out.clear();
        }
        return copied == size || sink.write(piece.substr(copied));
    }
    out.append(data + copied, size - copied);
    if (!finish) return true;
    return out.empty() || sink.write(out);
}

}  // namespace tolvimer::scan
