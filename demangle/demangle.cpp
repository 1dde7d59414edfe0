// The front door: one text in, the whole outcome out.
//
// One reading recognises and renders the text; only when the buffer refused
// a piece do the two steps run apart, to tell a text that is not a symbol
// from a buffer out of memory. A rendering is then judged by the error
// markers it holds, searched for only in a rendering that may hold one (the
// reading tells: see OnePassOutcome::may_hold_marker).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/characters.hpp"
#include "lib/fast_paths.hpp"
#include "lib/portability.hpp"
#include "lib/size_limited_adapter.hpp"
#include "recognize.hpp"
#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"

namespace tolvimer {
namespace {

// The errors in the order that decides between them: the first row whose
// marker occurs anywhere in a rendering gives its outcome.
struct ErrorRow {
    std::string_view marker;
    DemangleStatus status;
    std::string_view stem;
};
constexpr ErrorRow ERROR_ROWS[] = {
    {INVALID_SYNTAX_MARKER, DemangleStatus::invalid_syntax, "invalid syntax"},
    {RECURSION_LIMIT_MARKER, DemangleStatus::recursion_limit, "recursion limit reached"},
    {SIZE_LIMIT_MARKER, DemangleStatus::size_limit, "size limit reached"},
};
constexpr std::size_t ERROR_ROW_COUNT = sizeof ERROR_ROWS / sizeof ERROR_ROWS[0];

// Every marker is '{' and one of these, so a place where a marker may begin
// is found from two bytes, whatever the text around it.
constexpr bool is_marker_second_byte(char c) noexcept {
    return c == 'i' || c == 'r' || c == 's';
}
static_assert(INVALID_SYNTAX_MARKER.substr(0, 2) == "{i" && RECURSION_LIMIT_MARKER.substr(0, 2) == "{r" &&
                  SIZE_LIMIT_MARKER.substr(0, 2) == "{s",
              "the marker search finds markers, and tells their rows, by their first two bytes");

// The row that the marker beginning with '{' and `second` would give.
constexpr std::size_t row_of_second_byte(char second) noexcept {
    return second == 'i' ? 0 : second == 'r' ? 1 : 2;
}

// The row whose marker begins at `at` (a '{' followed by a marker's second
// byte), if it comes before `best`; `best` otherwise.
std::size_t row_at(const char* at, const char* end, std::size_t best) noexcept {
    const std::size_t row = row_of_second_byte(at[1]);
    if (row >= best) return best;
    const std::string_view marker = ERROR_ROWS[row].marker;
    if (static_cast<std::size_t>(end - at) < marker.size()) return best;
    // Most places that are not a marker differ within the first eight bytes.
    std::uint64_t head;
    std::uint64_t marker_head;
    std::memcpy(&head, at, sizeof head);
    std::memcpy(&marker_head, marker.data(), sizeof marker_head);
    if (head != marker_head) return best;
    return std::memcmp(at, marker.data(), marker.size()) == 0 ? row : best;
}

#if TOLVIMER_SSE2
// The places in the sixteen bytes from `block` where '{' is followed by a
// marker's second byte, one bit each; 17 bytes from `block` are read.
unsigned marker_places(const char* block) noexcept {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const auto braces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, _mm_set1_epi8('{'))));
    if (braces == 0) return 0;  // most blocks of most renderings
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 1));
    const __m128i seconds = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(second, _mm_set1_epi8('i')), _mm_cmpeq_epi8(second, _mm_set1_epi8('r'))),
        _mm_cmpeq_epi8(second, _mm_set1_epi8('s')));
    return braces & static_cast<unsigned>(_mm_movemask_epi8(seconds));
}

// Looks at the places of a block, found by marker_places: the row found
// there, if before `best`. Out of line: few blocks have any.
TOLVIMER_NOINLINE std::size_t row_at_places(const char* block, unsigned places, const char* end,
                                            std::size_t best) noexcept {
    for (; places != 0 && best != 0; places &= places - 1) {
        best = row_at(block + lowest_set_bit(places), end, best);
    }
    return best;
}

std::size_t row_in_block(const char* block, const char* end, std::size_t best) noexcept {
    const unsigned places = marker_places(block);
    return places == 0 ? best : row_at_places(block, places, end, best);
}
#endif

// The row of ERROR_ROWS that judges `text`, or ERROR_ROW_COUNT when no
// marker occurs in it. Linear in the text with a small constant whatever it
// holds: a place is looked at closely only where '{' and a marker's second
// byte stand together, and then for at most the length of a marker.
std::size_t judging_row(std::string_view text) noexcept {
    std::size_t best = ERROR_ROW_COUNT;
    if (text.size() < 2) return best;
    const char* const end = text.data() + text.size();
    const char* const last = end - 1;  // a marker begins before the last byte
    const char* at = text.data();
#if TOLVIMER_SSE2
    // Fast path of the byte loop below: sixteen places a step, and the
    // places left over in one block that ends at the last place (looking at
    // a place twice finds the same row).
    if (last - at >= 16) {
        for (; best != 0 && last - at >= 16; at += 16) best = row_in_block(at, end, best);
        if (best != 0 && at != last) best = row_in_block(last - 16, end, best);
        return best;
    }
#endif
    for (; best != 0 && at < last; ++at) {
        if (at[0] == '{' && is_marker_second_byte(at[1])) best = row_at(at, end, best);
    }
    return best;
}

// The outcome of a complete rendering, which `out` holds from `start` on,
// by the markers found in it.
DemangleOutcome judge_by_search(const TextBuffer& out, std::size_t start, ManglingScheme scheme) noexcept {
    const std::size_t row = judging_row(out.view().substr(start));
    if (row == ERROR_ROW_COUNT) return {DemangleStatus::demangled, scheme};
    return {ERROR_ROWS[row].status, scheme};
}

// The same, for a rendering that nothing is known about.
DemangleOutcome judge(const TextBuffer& out, std::size_t start, ManglingScheme scheme) noexcept {
    // Fast path of the search, the same outcome: no '{', no marker.
    if (fast::marker_skip && !holds_brace(out.view().substr(start))) return {DemangleStatus::demangled, scheme};
    return judge_by_search(out, start, scheme);
}

// A sink that keeps nothing and counts the bytes written to it: its window
// is empty, so every piece comes to `overflow`.
class CountingSink final : public OutputSink {
public:
    explicit CountingSink(bool alternate_form) noexcept : OutputSink(alternate_form) {}
    ~CountingSink() override = default;
    std::size_t count() const noexcept { return count_; }

private:
    bool overflow(std::string_view piece) noexcept override {
        count_ += piece.size();
        return true;
    }
    std::size_t count_ = 0;
};

// Where `text` lies against the memory of `out`: from the first byte of its
// text to the end of its window.
enum class Placement : std::uint8_t { apart, inside, across };

// One subtraction and comparison each tells whether the first and the last
// byte of the text lie in that memory; most texts lie apart.
Placement placement(std::string_view text, const TextBuffer& out) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(out.view().data());
    const std::uintptr_t size = reinterpret_cast<std::uintptr_t>(SizeLimitedFmtAdapter::cursor_of(out)) +
                                SizeLimitedFmtAdapter::room_of(out) - begin;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(text.data()) - begin;
    const std::uintptr_t last = first + text.size() - 1;
    const bool first_inside = first < size;
    const bool last_inside = last < size;
    if (!first_inside && !last_inside) {
        // Apart, unless the text begins before that memory and ends after it
        // (then `last` wrapped around below `first`).
        if (text.empty() || first <= last) return Placement::apart;
        return Placement::across;
    }
    return first_inside && last_inside ? Placement::inside : Placement::across;
}

TOLVIMER_ALWAYS_INLINE DemangleOutcome demangle_apart(std::string_view text, TextBuffer& out) noexcept;

// `text` lies in the memory of `out`, which moves when the buffer grows (and
// whose window the rendering writes). The bytes up to the end of the text
// become part of the buffer's text for the time of the call, so that the
// buffer keeps them when it moves; a first reading into a CountingSink
// measures the rendering, and the buffer is grown once to hold it, so that
// the text stays where it then is while it is read again and rendered. The
// rendering then moves down to where the call found the buffer's text to
// end. Rare, and twice the work of a plain call.
TOLVIMER_COLD DemangleOutcome demangle_inside(std::string_view text, TextBuffer& out) noexcept {
    const std::size_t start = out.size();
    const char* const base = out.view().data();
    const auto offset = static_cast<std::size_t>(text.data() - base);
    if (offset + text.size() > start)
        SizeLimitedFmtAdapter::advance_to(out, const_cast<char*>(base) + offset + text.size());
    const std::size_t kept = out.size();

    CountingSink counter(out.alternate_form());
    const OnePassOutcome measured = demangle_in_one_pass(text, counter);
    if (measured.result != OnePassResult::rendered) {
        out.truncate(start);
        if (measured.result == OnePassResult::not_a_symbol) return {DemangleStatus::not_a_symbol, measured.scheme};
        return {DemangleStatus::internal_fault, measured.scheme};  // a counting sink refuses nothing
    }
    // Room for the rendering: zeros written, then taken back.
    static constexpr char ZEROS[256] = {};
    for (std::size_t left = counter.count(); left != 0;) {
        const std::size_t piece = left < sizeof ZEROS ? left : sizeof ZEROS;
        if (!out.write_text(std::string_view(ZEROS, piece))) {
            out.truncate(start);
            return {DemangleStatus::out_of_memory, measured.scheme};
        }
        left -= piece;
    }
    out.truncate(kept);

    const DemangleOutcome outcome = demangle_apart(out.view().substr(offset, text.size()), out);
    if (kept != start) {
        const std::size_t written = out.size() - kept;
        char* const at = SizeLimitedFmtAdapter::cursor_of(out) - out.size();
        std::memmove(at + start, at + kept, written);
        out.truncate(start + written);
    }
    return outcome;
}

// A text that does not lie apart from the memory of `out`.
TOLVIMER_COLD DemangleOutcome demangle_elsewhere(std::string_view text, TextBuffer& out, Placement place) noexcept {
    if (place == Placement::inside) return demangle_inside(text, out);
    return {DemangleStatus::internal_fault, ManglingScheme::legacy};
}

}  // namespace

DemangleOutcome demangle(std::string_view text, TextBuffer& out) noexcept {
    const Placement place = placement(text, out);
    if (place != Placement::apart) return demangle_elsewhere(text, out, place);
    return demangle_apart(text, out);
}

namespace {

// The front door for a text that lies apart from the memory of `out`.
TOLVIMER_ALWAYS_INLINE DemangleOutcome demangle_apart(std::string_view text, TextBuffer& out) noexcept {
    const std::size_t start = out.size();
    const OnePassOutcome pass = demangle_in_one_pass(text, out);
    switch (pass.result) {
        case OnePassResult::rendered:
            // Fast path of judge, the same outcome: most renderings are
            // known to hold no marker, and the others mostly hold a '{' (a
            // legacy name is known to), which judge would look for first.
            if (fast::marker_skip) {
                if (!pass.may_hold_marker) return {DemangleStatus::demangled, pass.scheme};
                return judge_by_search(out, start, pass.scheme);
            }
            return judge(out, start, pass.scheme);
        case OnePassResult::not_a_symbol: out.truncate(start); return {DemangleStatus::not_a_symbol, pass.scheme};
        case OnePassResult::undecided: break;
    }
    // The buffer refused a piece, or a renderer broke its contract. What the
    // reading wrote is dropped; the two steps tell whether the text is a
    // symbol at all, and render it once more.
    out.truncate(start);
    const std::optional<DemangledSymbol> symbol = recognize_symbol(text);
    if (!symbol) return {DemangleStatus::not_a_symbol, pass.scheme};
    switch (render_symbol(*symbol, out)) {
        case RenderStatus::complete: return judge(out, start, symbol->scheme());
        case RenderStatus::refused: break;
        case RenderStatus::broken_invariant:
            out.truncate(start);
            return {DemangleStatus::internal_fault, symbol->scheme()};
    }
    out.truncate(start);
    return {DemangleStatus::out_of_memory, symbol->scheme()};
}

}  // namespace

std::string_view describe(DemangleStatus status) noexcept {
    for (const ErrorRow& row : ERROR_ROWS) {
        if (row.status == status) return row.stem;
    }
    switch (status) {
        case DemangleStatus::demangled: return "demangled";
        case DemangleStatus::not_a_symbol: return "not a valid Rust mangled symbol";
        case DemangleStatus::out_of_memory: return "out of memory";
        case DemangleStatus::internal_fault: return "internal fault";
        case DemangleStatus::invalid_syntax:
        case DemangleStatus::recursion_limit:
        case DemangleStatus::size_limit: break;
    }
    return "unknown outcome";
}

}  // namespace tolvimer
