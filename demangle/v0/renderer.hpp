// The v0 reader: cursor, reading primitives, the renderer record shared by
// every v0 grammar step, and the error protocol.
//
// A v0 symbol is read and written in one left-to-right pass; there is no
// syntax tree. The same grammar functions run twice over a symbol: once
// without a sink (validation: back-references are checked but not followed,
// lifetimes are not named, punycode is not decoded) and once with the sink.
//
// Every rendering step returns `true` for success (also after it recorded a
// syntax error, which shows in the output as a marker) and `false` when the
// sink refused a write; a refusal ends the pass at once.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace tolvimer::v0 {

// Keeps a helper out of the frames of the recursive grammar steps that call
// it: nesting goes 500 levels deep, so what those frames hold matters, and
// locals that only a leaf needs belong in the leaf's own frame.
#if defined(_MSC_VER)
#define TOLVIMER_NOINLINE __declspec(noinline)
#else
#define TOLVIMER_NOINLINE __attribute__((noinline))
#endif

// Levels of paths, types, constants and back-reference jumps that may be open
// at once.
inline constexpr std::uint32_t MAX_NESTING = 500;

enum class V0Error : std::uint8_t {
    InvalidSyntax,   // the text does not follow the grammar here
    RecursionLimit,  // one more level would exceed MAX_NESTING
};

constexpr std::string_view marker_of(V0Error error) noexcept {
    return error == V0Error::InvalidSyntax ? INVALID_SYNTAX_MARKER : RECURSION_LIMIT_MARKER;
}

// A value read from the text, or the error that stopped the read.
template <typename T>
class V0Read {
public:
    V0Read(T value) noexcept : value_(value), ok_(true) {}          // NOLINT: implicit by design
    V0Read(V0Error error) noexcept : error_(error), ok_(false) {}   // NOLINT: implicit by design
    bool ok() const noexcept { return ok_; }
    T value() const noexcept { return value_; }
    V0Error error() const noexcept { return error_; }

private:
    T value_{};
    V0Error error_ = V0Error::InvalidSyntax;
    bool ok_;
};

// An identifier: plain characters, and for `u`-flagged identifiers the
// punycode-encoded remainder after the last `_`.
struct V0Identifier {
    std::string_view ascii_part;
    std::string_view punycode_part;
    bool empty() const noexcept { return ascii_part.empty() && punycode_part.empty(); }
};

// The position of the first character at or after `position` that is not
// the digit 0. Numbers may carry any number of leading zeros, and a symbol
// can make the renderer read the same number many times over, so long runs
// are skipped eight characters at a time.
inline std::size_t skip_zero_digits(std::string_view text, std::size_t position) noexcept {
    constexpr std::uint64_t EIGHT_ZEROS = 0x3030303030303030;
    while (text.size() - position >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + position, sizeof word);
        if (word != EIGHT_ZEROS) break;
        position += 8;
    }
    while (position < text.size() && text[position] == '0') ++position;
    return position;
}

// The reading position over the v0 text (everything after the prefix).
struct V0Cursor {
    std::string_view text;
    std::size_t position = 0;
    std::uint32_t nesting = 0;

    bool at_end() const noexcept { return position >= text.size(); }

    // The next character, or 0 at the end (the text never holds a NUL that
    // a grammar rule would accept).
    char peek_byte() const noexcept { return at_end() ? '\0' : text[position]; }

    V0Read<char> take_byte() noexcept {
        if (at_end()) return V0Error::InvalidSyntax;
        return text[position++];
    }

    bool take_if(char c) noexcept {
        if (!at_end() && text[position] == c) {
            ++position;
            return true;
        }
        return false;
    }

    V0Read<std::uint64_t> read_base62() noexcept;
    // 0 when the next character is not `tag`; else read_base62() + 1.
    V0Read<std::uint64_t> read_tagged_base62(char tag) noexcept;
    V0Read<V0Identifier> read_identifier() noexcept;
    // Called just after a `B`; returns the cursor to jump to.
    V0Read<V0Cursor> read_backref_target() noexcept;

    // Opens one nesting level; fails past MAX_NESTING (the level stays
    // counted, which does not matter since the cursor is then discarded).
    bool enter_level() noexcept { return ++nesting <= MAX_NESTING; }
    void leave_level() noexcept { --nesting; }
};

// What is remembered about subtrees the rendering pass has been through.
//
// Back-references let a short symbol render the same text many times over.
// Most of that work is paid for by output, which OUTPUT_SIZE_LIMIT bounds,
// but a subtree that writes little or nothing (a chain of nested components
// with empty names, an implementation path read without being shown, a
// chain of references that ends in a marker) costs time on every visit
// without paying for it. Once a rendering pass has visited many nodes, the
// renderer remembers, per text position and kind of node, where a subtree
// ended, how many nesting levels it needed and where in the output its text
// is; a later visit writes that text again and skips the subtree. Only
// subtrees whose output cannot depend on where they are visited from are
// remembered (no lifetime named, no refusal); one that met the recursion
// limit is repeated only when visited at the same nesting.
class V0Memo {
public:
    enum Kind : std::uint8_t {
        PathValue,      // a path in value position, rendered with a sink
        PathType,       // a path elsewhere, rendered with a sink
        Type,           // a type, rendered with a sink
        ConstantValue,  // a constant in value form, rendered with a sink
        ConstantArg,    // a constant in argument form, rendered with a sink
        DetachedPath,   // an implementation path, read without a sink
        BackrefChain,   // a chain of back-references to back-references
        KIND_COUNT,
    };
    enum State : std::uint8_t {
        Unknown = 0,
        Known,            // ended at `end` after writing output[offset, offset + length),
                          // needing `depth` levels
        KnownAtNesting,   // the same, but met the recursion limit: holds only when
                          // started at nesting `depth` again
        SyntaxFailure,    // (DetachedPath, BackrefChain) malformed whatever the nesting
        RecursionFailure, // (DetachedPath) fails when started at `depth` or deeper
    };
    struct Entry {
        std::uint32_t end;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint16_t depth;
        State state;
    };

    // Entries are kept in pages of PAGE_POSITIONS text positions, allocated
    // when first used, so that the memory follows the positions a rendering
    // visits rather than the length of the text. At most MAX_PAGES_BYTES are
    // spent on pages; past that, and for texts longer than MAX_TEXT, new
    // results are not kept (the rendering is the same, only slower).
    static constexpr std::size_t PAGE_POSITIONS = 256;
    static constexpr std::size_t MAX_TEXT = std::size_t{1} << 24;
    static constexpr std::size_t MAX_PAGES_BYTES = std::size_t{64} << 20;

    V0Memo() noexcept = default;
    V0Memo(const V0Memo&) = delete;
    V0Memo& operator=(const V0Memo&) = delete;
    ~V0Memo() {
        for (std::size_t page = 0; page < page_count_; ++page) std::free(pages_[page]);
        std::free(pages_);
    }

    bool active() const noexcept { return pages_ != nullptr; }

    // Makes room for a text of `text_size` characters (every entry Unknown);
    // false when the text is too long or the memory cannot be had.
    bool activate(std::size_t text_size) noexcept {
        if (text_size > MAX_TEXT) return false;
        page_count_ = text_size / PAGE_POSITIONS + 1;
        pages_ = static_cast<Entry**>(std::calloc(page_count_, sizeof(Entry*)));
        return pages_ != nullptr;
    }

    // The entry of a node; when no page can be had for it, a scratch entry
    // that holds nothing by the next call.
    Entry& at(Kind kind, std::size_t position) noexcept {
        Entry*& page = pages_[position / PAGE_POSITIONS];
        if (page == nullptr && page_bytes_ + PAGE_BYTES <= MAX_PAGES_BYTES) {
            page = static_cast<Entry*>(std::calloc(PAGE_POSITIONS * KIND_COUNT, sizeof(Entry)));
            if (page != nullptr) page_bytes_ += PAGE_BYTES;
        }
        if (page == nullptr) {
            scratch_ = Entry{};
            return scratch_;
        }
        return page[position % PAGE_POSITIONS * KIND_COUNT + kind];
    }

private:
    static constexpr std::size_t PAGE_BYTES = PAGE_POSITIONS * KIND_COUNT * sizeof(Entry);

    Entry** pages_ = nullptr;
    std::size_t page_count_ = 0;
    std::size_t page_bytes_ = 0;
    Entry scratch_{};
};

// Nodes a rendering pass visits before it starts remembering subtrees;
// ordinary symbols stay far below it. (The tests build the core with other
// values to check that the memo never changes the output.)
#ifndef TOLVIMER_MEMO_ACTIVATION_VISITS
#define TOLVIMER_MEMO_ACTIVATION_VISITS (1u << 16)
#endif
inline constexpr std::uint32_t MEMO_ACTIVATION_VISITS = TOLVIMER_MEMO_ACTIVATION_VISITS;

// A chain of back-references whose targets are back-references again, as
// read from its first `B`: how many references it follows and where the last
// one leads, or that the reference after `links` ones is malformed.
struct V0BackrefChain {
    std::size_t end = 0;
    std::uint16_t links = 0;
    bool malformed = false;
};

V0BackrefChain walk_backref_chain(std::string_view text, std::size_t position) noexcept;

// Everything a v0 grammar step works with: the cursor (or the error that
// replaced it), the sink (absent in the validation pass and while an
// implementation path is read detached) and the lifetimes bound by the
// enclosing binders.
class V0Renderer {
public:
    V0Renderer(std::string_view text, OutputSink* output) noexcept : sink(output), rendering_(output != nullptr) {
        cursor_.text = text;
    }
    V0Renderer(const V0Renderer&) = delete;
    V0Renderer& operator=(const V0Renderer&) = delete;

    OutputSink* sink;
    std::uint32_t bound_lifetimes = 0;

    bool has_error() const noexcept { return failed_; }
    V0Error error() const noexcept { return error_; }

    // The cursor; only meaningful while !has_error().
    V0Cursor& cursor() noexcept { return cursor_; }

    // The next character if the renderer holds a cursor, else 0.
    char peek() const noexcept { return failed_ ? '\0' : cursor_.peek_byte(); }
    // Consumes `c` if the renderer holds a cursor and `c` comes next.
    bool take_if(char c) noexcept { return !failed_ && cursor_.take_if(c); }

    bool alternate_form() const noexcept { return sink != nullptr && sink->alternate_form(); }

    // Writing; each is a no-op that succeeds when there is no sink.
    [[nodiscard]] bool write(std::string_view piece) noexcept {
        return sink == nullptr || sink->write_text(piece);
    }
    [[nodiscard]] bool write_char(char32_t c) noexcept {
        return sink == nullptr || sink->write_char(c);
    }
    [[nodiscard]] bool write_decimal(std::uint64_t value) noexcept;
    [[nodiscard]] bool write_hex(std::uint64_t value) noexcept;
    [[nodiscard]] bool write_placeholder() noexcept { return write("?"); }

    // The error protocol: write the marker (if there is a sink), then hold the
    // error instead of the cursor. If the sink refuses the marker, the error
    // is not recorded and the refusal is returned.
    [[nodiscard]] bool record_error(V0Error error) noexcept {
        if (!write(marker_of(error))) return false;
        failed_ = true;
        error_ = error;
        if (error == V0Error::RecursionLimit) ++recursion_events_;
        return true;
    }

    // Lifetimes named from `bound_lifetimes` so far (render_lifetime counts
    // them): output that holds one depends on the binders around it.
    std::uint32_t named_lifetimes = 0;

    // Opens a nesting level on the cursor, keeping track of the deepest level
    // reached; false past MAX_NESTING.
    bool enter_level() noexcept {
        if (!cursor_.enter_level()) return false;
        if (cursor_.nesting > deepest_) deepest_ = cursor_.nesting;
        return true;
    }

    // Runs `step` (a grammar step that reads one node of `kind`), or repeats
    // what it wrote when the same node was rendered before (see V0Memo).
    // `step` returns false when the sink refused.
    template <typename Step>
    [[nodiscard]] bool memoized(V0Memo::Kind kind, Step&& step) noexcept {
        if (!memo_.active() && !(rendering_ && ++visits_ > MEMO_ACTIVATION_VISITS && activate_memo())) {
            return step();
        }
        return memoized_slow(kind, step);
    }

    // Reads a back-reference (the `B` is consumed) and, when there is a sink,
    // runs `step` at its target; afterwards reading goes on after the
    // back-reference, whatever happened at the target. `step` reads a node
    // that opens `link_levels` nesting levels before it reads its tag (see
    // skip_backref_chain).
    template <typename Step>
    [[nodiscard]] bool follow_backref(std::uint32_t link_levels, Step&& step) noexcept {
        const V0Read<V0Cursor> target = cursor_.read_backref_target();
        if (!target.ok()) return record_error(target.error());
        if (sink == nullptr) return true;
        const V0Cursor kept = cursor_;
        cursor_ = target.value();
        if (cursor_.nesting > deepest_) deepest_ = cursor_.nesting;
        bool written = skip_backref_chain(link_levels);
        if (written && !failed_) written = step();
        cursor_ = kept;
        failed_ = false;
        return written;
    }

private:
    // At the target of a jump: while the target is itself a back-reference
    // of the same kind, the step there would open its levels, read the
    // reference and jump again, writing nothing unless a read or the nesting
    // limit fails; and what it recorded would be forgotten when the outer
    // jump returns. Such a chain renders exactly like a direct jump to its
    // last target with the levels of all its links, or like the first
    // failure along it, so it is resolved here without a frame per link
    // (and, once the memo is active, without walking it again).
    [[nodiscard]] bool skip_backref_chain(std::uint32_t link_levels) noexcept {
        if (cursor_.peek_byte() != 'B') return true;
        V0BackrefChain chain;
        if (memo_.active()) {
            V0Memo::Entry& entry = memo_.at(V0Memo::BackrefChain, cursor_.position);
            if (entry.state == V0Memo::Unknown) {
                chain = walk_backref_chain(cursor_.text, cursor_.position);
                entry = V0Memo::Entry{static_cast<std::uint32_t>(chain.end), 0, 0, chain.links,
                                      chain.malformed ? V0Memo::SyntaxFailure : V0Memo::Known};
            } else {
                chain = V0BackrefChain{entry.end, entry.depth, entry.state == V0Memo::SyntaxFailure};
            }
        } else {
            chain = walk_backref_chain(cursor_.text, cursor_.position);
        }
        // Each link opens its levels, then the jump opens one more.
        const std::uint64_t reached = cursor_.nesting + std::uint64_t{chain.links} * (link_levels + 1);
        if (chain.malformed) {
            return record_error(reached + link_levels > MAX_NESTING ? V0Error::RecursionLimit
                                                                    : V0Error::InvalidSyntax);
        }
        if (reached > MAX_NESTING) return record_error(V0Error::RecursionLimit);
        cursor_.position = chain.end;
        cursor_.nesting = static_cast<std::uint32_t>(reached);
        if (cursor_.nesting > deepest_) deepest_ = cursor_.nesting;
        return true;
    }

    bool activate_memo() noexcept {
        // Tried once: a text the memo cannot cover is rendered without one.
        rendering_ = false;
        return memo_.activate(cursor_.text.size());
    }

    // Writes output[offset, offset + length) of this pass again, in small
    // copies (the sink may move its buffer while it grows). Fails when the
    // sink does not keep its output or the size limit would cut the copy,
    // in which case the caller renders the subtree instead.
    bool can_repeat(const V0Memo::Entry& entry) const noexcept {
        if (entry.length == 0) return true;
        const std::string_view output = sink->written();
        return output.data() != nullptr && std::size_t{entry.offset} + entry.length <= output.size() &&
               OUTPUT_SIZE_LIMIT - output.size() >= entry.length;
    }

    [[nodiscard]] TOLVIMER_NOINLINE bool repeat_output(const V0Memo::Entry& entry) noexcept {
        char copy[64];
        for (std::size_t done = 0; done < entry.length;) {
            const std::size_t n = std::min(sizeof copy, std::size_t{entry.length} - done);
            std::memcpy(copy, sink->written().data() + entry.offset + done, n);
            if (!sink->write_text(std::string_view(copy, n))) return false;
            done += n;
        }
        return true;
    }

    template <typename Step>
    TOLVIMER_NOINLINE bool memoized_slow(V0Memo::Kind kind, Step& step) noexcept {
        // Without a sink only implementation paths are remembered: nested
        // nodes read that way do not follow back-references, so their result
        // differs from the same node rendered with the sink.
        if (sink == nullptr && kind != V0Memo::DetachedPath) return step();
        const std::size_t position = cursor_.position;
        const std::uint32_t nesting = cursor_.nesting;
        V0Memo::Entry& entry = memo_.at(kind, position);
        switch (entry.state) {
            case V0Memo::Known:
                if (nesting + entry.depth <= MAX_NESTING && (sink == nullptr || can_repeat(entry))) {
                    if (sink != nullptr && !repeat_output(entry)) return false;
                    cursor_.position = entry.end;
                    if (nesting + entry.depth > deepest_) deepest_ = nesting + entry.depth;
                    return true;
                }
                break;
            case V0Memo::KnownAtNesting:
                if (nesting == entry.depth && can_repeat(entry)) {
                    if (!repeat_output(entry)) return false;
                    cursor_.position = entry.end;
                    deepest_ = MAX_NESTING;
                    ++recursion_events_;
                    return true;
                }
                break;
            case V0Memo::SyntaxFailure:
                failed_ = true;
                error_ = V0Error::InvalidSyntax;
                return true;
            case V0Memo::RecursionFailure:
                if (nesting >= entry.depth) {
                    failed_ = true;
                    error_ = V0Error::RecursionLimit;
                    ++recursion_events_;
                    return true;
                }
                break;
            case V0Memo::Unknown:
                break;
        }

        const std::uint32_t outer_deepest = deepest_;
        deepest_ = nesting;
        const std::uint32_t recursion_before = recursion_events_;
        const std::uint32_t lifetimes_before = named_lifetimes;
        const OutputSink::WriteMark mark_before = sink != nullptr ? sink->write_mark() : OutputSink::WriteMark{};
        const std::size_t output_before = sink != nullptr ? sink->written().size() : 0;
        const bool written = step();
        if (written) {
            if (sink == nullptr) {
                if (!failed_) {
                    entry = V0Memo::Entry{static_cast<std::uint32_t>(cursor_.position), 0, 0,
                                          static_cast<std::uint16_t>(deepest_ - nesting), V0Memo::Known};
                } else {
                    entry = error_ == V0Error::InvalidSyntax
                                ? V0Memo::Entry{0, 0, 0, 0, V0Memo::SyntaxFailure}
                                : V0Memo::Entry{0, 0, 0, static_cast<std::uint16_t>(nesting), V0Memo::RecursionFailure};
                }
            } else if (!failed_ && named_lifetimes == lifetimes_before) {
                const bool silent = sink->write_mark() == mark_before;
                const std::string_view output = sink->written();
                if (silent || output.data() != nullptr) {
                    const bool limited = recursion_events_ != recursion_before;
                    const std::size_t length = silent ? 0 : output.size() - output_before;
                    entry = V0Memo::Entry{static_cast<std::uint32_t>(cursor_.position),
                                          static_cast<std::uint32_t>(silent ? 0 : output_before),
                                          static_cast<std::uint32_t>(length),
                                          static_cast<std::uint16_t>(limited ? nesting : deepest_ - nesting),
                                          limited ? V0Memo::KnownAtNesting : V0Memo::Known};
                }
            }
        }
        if (outer_deepest > deepest_) deepest_ = outer_deepest;
        return written;
    }

    V0Cursor cursor_;
    bool failed_ = false;
    V0Error error_ = V0Error::InvalidSyntax;
    bool rendering_;                // whether this pass may use a memo
    std::uint32_t deepest_ = 0;     // deepest nesting reached (within the current memoized step)
    std::uint32_t visits_ = 0;      // memoizable nodes visited so far
    std::uint32_t recursion_events_ = 0;  // recursion limits met so far
    V0Memo memo_;
};


// Returns from the enclosing step when a write or sub-step was refused.
#define TOLVIMER_TRY(expr)          \
    do {                            \
        if (!(expr)) return false;  \
    } while (false)

// Grammar steps, one file each: paths.cpp, types.cpp, constants.cpp,
// punycode.cpp.

// <path> in value position (generic arguments introduced by "::<") or not.
[[nodiscard]] bool render_path(V0Renderer& r, bool value_position) noexcept;
// <generic-arg>* `E`, separated by ", ".
[[nodiscard]] bool render_generic_args(V0Renderer& r) noexcept;
// <generic-arg> = <lifetime> | `K` <const> | <type>
[[nodiscard]] bool render_generic_arg(V0Renderer& r) noexcept;
// A lifetime by its de Bruijn index: 0 is '_, 1 the innermost bound one.
[[nodiscard]] bool render_lifetime(V0Renderer& r, std::uint64_t index) noexcept;
// The name of the basic type a lower-case letter stands for (integer
// constants use them as suffixes), or an empty view.
std::string_view basic_type_name(char tag) noexcept;
// <type>
[[nodiscard]] bool render_type(V0Renderer& r) noexcept;
// <const>; `as_argument` sets aggregates apart with braces.
[[nodiscard]] bool render_constant(V0Renderer& r, bool as_argument) noexcept;
// Writes an identifier, decoding punycode (or showing "punycode{...}").
[[nodiscard]] bool render_identifier(const V0Identifier& id, OutputSink& sink) noexcept;

}  // namespace tolvimer::v0
