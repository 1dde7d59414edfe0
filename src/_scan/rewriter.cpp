#include "rewriter.hpp"

#include <algorithm>
#include <array>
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
    if (at < text.size() && text[at] == '.') return skip_class(text, at + 1, SUFFIX);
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
    return skip_class(text, at + 3, LEGACY);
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
    return skip_class(text, at + 2, V0);
}

// A bare candidate whose name ends at `name_end`: with a suffix, a
// BARE_AFTER byte (or the end, or an offset) must follow the suffix;
// without, one of those or `@` must follow the name.
inline std::size_t bare_end(std::string_view text, std::size_t name_end) noexcept {
    if (name_end < text.size() && text[name_end] == '.') {
        const std::size_t end = skip_class(text, name_end + 1, SUFFIX);
        return bare_may_end(text, end) ? end : 0;
    }
    if (bare_may_end(text, name_end) || (name_end < text.size() && text[name_end] == '@')) return name_end;
    return 0;
}

// A candidate that does not demangle is tried again without what follows
// one of its last MAX_CUTS `.` and `@` (from index 2 on), longest first.
constexpr std::size_t MAX_CUTS = 8;

// A replacement longer than EXPANSION times its candidate plus SLACK is
// large: it is written on its own and not cached (v0 back-references let a
// short symbol demangle to up to a megabyte).
constexpr std::size_t EXPANSION = 16;
constexpr std::size_t SLACK = 64;

// The cache is emptied when the bytes it holds (with a rough count of the
// overhead of an entry) would pass this.
constexpr std::size_t CACHE_BYTES = std::size_t{1} << 24;
constexpr std::size_t ENTRY_OVERHEAD = 100;

// Rewritten text is handed to the sink when this much has gathered.
constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 20;

constexpr std::size_t INLINE_OUTPUT_BYTES = 512;

// Candidates found before their replacements are looked up.
constexpr std::size_t BATCH = 16;

struct Found {
    std::size_t start;
    std::size_t end;
    std::uint64_t hash;
};

// Demangles `name` into `out` as tolvimer.demangle does; returns false where
// tolvimer.demangle raises DemangleError, and also when the name demangles
// to nothing (`_ZNE`, or a legacy name that is a hash element alone), which
// leaves only its trailing text. Throws CoreFault for a fault, which
// tolvimer.demangle reports too (MemoryError, tolvimer.InternalFailure).
bool demangle_name(std::string_view name, GrowableBuffer<INLINE_OUTPUT_BYTES>& out) {
    out.clear();
    switch (const DemangleStatus status = tolvimer::demangle(name, out).status) {
        case DemangleStatus::demangled: break;
        case DemangleStatus::out_of_memory:
        case DemangleStatus::internal_fault: throw CoreFault(status, out.out_of_memory());
        case DemangleStatus::not_a_symbol:
        case DemangleStatus::invalid_syntax:
        case DemangleStatus::recursion_limit:
        case DemangleStatus::size_limit: return false;
    }
    const std::string_view text = out.view();
    if (text.empty()) return false;
    // Nothing but the trailing text of the name: `_ZNE.cold` gives `.cold`.
    if (text[0] == '.' && text.size() <= name.size() && name.substr(name.size() - text.size()) == text) {
        return false;
    }
    return true;
}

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

bool shorten_names(std::string_view text, std::string& out) {
    out.clear();
    std::size_t copied = 0;  // the bytes of `text` before this are in `out`
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
        const char c = text[at];
        if (c == ':') {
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
        const bool crate_start = (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
                                 (at == 0 || !has(text[at - 1], BEFORE_CRATE));
        if (!crate_start) {
            ++at;
            continue;
        }
        // A crate name that begins a path, then `[`, 1 to 16 lower-case
        // hexadecimal digits, `]` and `::`: the brackets go. No position
        // inside the name can begin either form.
        const std::size_t name_end = skip_class(text, at + 1, V0);
        if (name_end < size && text[name_end] == '[') {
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
        at = name_end;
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

// Sets `out` to the demangled form of `candidate`, or of its longest shorter
// extent (up to one of its last MAX_CUTS `.` and `@`) that demangles
// followed by the rest, and returns true; or returns false.
bool demangle_extent(std::string_view candidate, GrowableBuffer<INLINE_OUTPUT_BYTES>& buffer, std::string& out) {
    if (demangle_name(candidate, buffer)) {
        out.assign(buffer.view());
        return true;
    }
    std::size_t cuts = 0;
    for (std::size_t end = candidate.size(); end-- > 2 && cuts < MAX_CUTS;) {
        if (candidate[end] != '.' && candidate[end] != '@') continue;
        ++cuts;
        if (demangle_name(candidate.substr(0, end), buffer)) {
            out.assign(buffer.view());
            out.append(candidate.substr(end));
            return true;
        }
    }
    return false;
}

}  // namespace

void Rewriter::replacement(std::string_view candidate, std::string& out) const {
    GrowableBuffer<INLINE_OUTPUT_BYTES> buffer(/*alternate_form=*/!include_hash_);
    const std::size_t at = candidate.find('@');
    if (at != std::string_view::npos && is_at_part(candidate.substr(at)) &&
        demangle_extent(candidate.substr(0, at), buffer, out)) {
        out.append(candidate.substr(at));
        return;
    }
    if (!demangle_extent(candidate, buffer, out)) out.assign(candidate);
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
    for (; at < size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, std::min<std::size_t>(8, size - at));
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
constexpr std::size_t FIRST_SLOTS = 1024;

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
    const Slot& slot = slots_[hash & (slots_.size() - 1)];
    if (slot.tag != tag_of(hash)) return;
    const char* const entry = bytes_.data() + slot.offset;
    const std::size_t size = std::size_t{slot.key_size} + slot.value_size;
    for (std::size_t line = 0; line < size && line < 4 * CACHE_LINE; line += CACHE_LINE) prefetch(entry + line);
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

bool Rewriter::rewrite(std::string_view piece, std::size_t skip, Sink& sink) {
    if (buffers_in_use_) {
        // A call from inside `sink.write`: buffers of its own.
        std::string out;
        std::string shortened;
        if (shorten_ && shorten_names(piece, shortened)) piece = shortened;
        return rewrite_into(piece, skip, sink, out);
    }
    struct Release {
        Rewriter& owner;
        ~Release() {
            owner.output_.clear();
            owner.buffers_in_use_ = false;
        }
    } release{*this};
    buffers_in_use_ = true;
    output_.clear();
    if (shorten_ && shorten_names(piece, shortened_)) piece = shortened_;
    return rewrite_into(piece, skip, sink, output_);
}

bool Rewriter::rewrite_into(std::string_view piece, std::size_t skip, Sink& sink, std::string& out) {
    // Text is gathered in `out` only once a candidate has been replaced;
    // until then the piece itself is written, without a copy.
    std::string replaced;
    std::size_t copied = skip;  // the bytes of `piece` before this are written or in `out`
    bool gathering = false;
    const char* const data = piece.data();
    const std::size_t size = piece.size();
    std::size_t at = skip;
    // Candidates are found a batch at a time, and the cache entries of the
    // batch are fetched into the processor's cache before they are looked
    // up: the waits for memory overlap instead of adding up.
    Found batch[BATCH];
    while (at < size) {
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
            batch[count++] = Found{at, end, hash};
            at = end;
        }
        for (std::size_t index = 0; index < count; ++index) cache_.prefetch_entry(batch[index].hash);
        for (std::size_t index = 0; index < count; ++index) {
            const Found& found = batch[index];
            const std::string_view candidate = piece.substr(found.start, found.end - found.start);
            std::string_view substitute;
            bool large = false;
            if (!cache_.find(candidate, found.hash, substitute)) {
                replacement(candidate, replaced);
                substitute = replaced;
                large = replaced.size() > EXPANSION * candidate.size() + SLACK;
                if (!large) cache_.insert(candidate, found.hash, replaced);
            }
            if (substitute == candidate) continue;
            if (!gathering) {
                gathering = true;
                out.reserve(size - copied + (size - copied) / 4);
            }
            out.append(data + copied, found.start - copied);
            copied = found.end;
            if (large) {
                if (!out.empty() && !sink.write(out)) return false;
                out.clear();
                if (!sink.write(substitute)) return false;
                continue;
            }
            out.append(substitute);
            if (out.size() >= FLUSH_BYTES) {
                if (!sink.write(out)) return false;
                out.clear();
            }
        }
    }
    if (!gathering) return copied == size || sink.write(piece.substr(copied));
    out.append(data + copied, size - copied);
    return out.empty() || sink.write(out);
}

}  // namespace tolvimer::scan
