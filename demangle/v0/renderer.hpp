// The renderer record that every v0 grammar step receives, its error
// protocol and its counts of the work budget (what they count:
// v0/work_budget.hpp). The grammar steps themselves are declared in
// v0/grammar.hpp.
//
// A v0 symbol is read and written in one left-to-right pass; there is no
// syntax tree. The same grammar functions serve every pass (V0Pass): the
// validation pass reads the text without writing or following
// back-references, the rendering pass writes the readable form and follows
// them, and inside the rendering pass an implementation path is read
// detached, without being shown.
//
// Every step returns `true` for success (also after it recorded a syntax
// error, which shows in the output as a marker) and `false` when the pass
// must stop: the sink refused a write, or the work budget ran out. Either
// ends the pass at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/fast_paths.hpp"
#include "lib/portability.hpp"
#include "lib/size_limited_adapter.hpp"
#include "tolvimer/demangle.hpp"
#include "v0/crate_roots.hpp"
#include "v0/cursor.hpp"
#include "v0/work_budget.hpp"

namespace tolvimer::v0 {

enum class V0Pass : std::uint8_t {
    validation,  // no output; a back-reference is checked, not followed
    rendering,   // writes into the sink; back-references are followed
    detached,    // within the rendering pass: an implementation path, read
                 // as in the validation pass and not shown
};

// Everything a v0 grammar step works with: the pass, the cursor (or the
// error that replaced it), the sink of the rendering pass, the lifetimes
// bound by the enclosing binders and the steps left in the budget.
class V0Renderer {
public:
    // ----- Construction

    // The validation pass over `text`.
    explicit V0Renderer(std::string_view text) noexcept
        : budget_(0), steps_left_(UNCOUNTED_STEPS), set_aside_(0), pass_(V0Pass::validation) {
        cursor_.text = text;
    }
    // The rendering pass over `text`, writing through `output`, which also
    // ends the pass when the work budget runs out. Measurements may give a
    // budget of their own.
    V0Renderer(std::string_view text, SizeLimitedFmtAdapter& output) noexcept
        : V0Renderer(text, output, work_budget(text.size())) {}
    V0Renderer(std::string_view text, SizeLimitedFmtAdapter& output, std::uint64_t budget) noexcept
        : output_(&output),
          budget_(static_cast<std::int64_t>(budget)),
          steps_left_(UNCOUNTED_STEPS),
          set_aside_(budget_),
          plain_form_(!output.alternate_form()),
          pass_(V0Pass::rendering) {
        cursor_.text = text;
        if (text.size() >= 16) last_block_start_ = reinterpret_cast<std::uintptr_t>(text.data() + text.size() - 16);
    }
    V0Renderer(const V0Renderer&) = delete;
    V0Renderer& operator=(const V0Renderer&) = delete;

    // ----- The pass

    // Lifetimes bound by the binders open around the current step.
    std::uint32_t bound_lifetimes = 0;

    V0Pass pass() const noexcept { return pass_; }
    // Whether this pass writes: only the rendering pass does.
    bool writing() const noexcept { return pass_ == V0Pass::rendering; }
    // Whether the pass renders the plain form, which shows the values of
    // crate disambiguators (a detached pass too, as its rendering pass).
    bool renders_plain_form() const noexcept { return plain_form_; }

    // Reads an implementation path with `step` as a detached pass: checked
    // as in the validation pass, not shown. Only while writing.
    template <typename Step>
    [[nodiscard]] bool detached(Step&& step) noexcept {
        pass_ = V0Pass::detached;
        const bool read = step();
        pass_ = V0Pass::rendering;
        return read;
    }

    // The crate roots this pass has read, kept by render_crate_root.
    std::array<V0CrateRoot, CRATE_ROOT_SLOTS>& crate_roots() noexcept { return crate_roots_; }

    // ----- The cursor and the error protocol

    bool has_error() const noexcept { return failed_; }

    // Whether the output may hold an error marker. Every marker begins with
    // '{' and a lower-case letter and holds a space, and the renderer's own
    // pieces never spell one; so a marker stands in the output only where
    // the renderer wrote one (record_error), where the text itself holds a
    // '{' (the caller looks for that: identifiers are copied as they stand),
    // or where the renderer writes a '{' of its own or decoded from the text
    // just before text taken from the input: the fallback form of a punycode
    // identifier ("punycode{" and its parts), a struct-like constant in
    // argument form ("{" and its path) and a quoted str constant. Those set
    // this flag as they are written; it stays set for the whole pass.
    bool may_hold_marker() const noexcept { return may_hold_marker_; }
    void note_marker_source() noexcept { may_hold_marker_ = true; }

    // The cursor; only meaningful while !has_error().
    V0Cursor& cursor() noexcept { return cursor_; }

    // The next character if the renderer holds a cursor, else 0.
    char peek() const noexcept { return failed_ ? '\0' : cursor_.peek_byte(); }
    // Consumes `c` if the renderer holds a cursor and `c` comes next.
    bool take_if(char c) noexcept { return !failed_ && cursor_.take_if(c); }

    // Write the marker (when writing), then hold the error instead of the
    // cursor. If the sink refuses the marker, the error is not recorded and
    // the refusal is returned.
    [[nodiscard]] bool record_error(V0Error error) noexcept {
        may_hold_marker_ = true;
        if (!write(marker_of(error))) return false;
        failed_ = true;
        return true;
    }

    // Opens a nesting level on the cursor; false past MAX_NESTING.
    bool enter_level() noexcept { return cursor_.enter_level(); }

    // Reads a back-reference (the `B` is consumed) and, when writing, runs
    // `step` at its target; afterwards reading goes on after the
    // back-reference, whatever happened at the target. `step` reads a node
    // that opens `link_levels` nesting levels before it reads its tag (see
    // skip_backref_chain).
    template <typename Step>
    [[nodiscard]] bool follow_backref(std::uint32_t link_levels, Step&& step) noexcept {
        // The text stays the same: a jump moves the position and opens a
        // level, and returning puts both back.
        const std::size_t number_start = cursor_.position;
        const V0Read<std::uint64_t> target = cursor_.read_base62();
        if (!spend_on_run(cursor_.position - number_start)) return false;
        if (!target.ok()) return record_error(target.error());
        // It points strictly before its own `B`.
        if (target.value() >= number_start - 1) return record_error(V0Error::InvalidSyntax);
        if (cursor_.nesting + 1 > MAX_NESTING) return record_error(V0Error::RecursionLimit);
        if (!writing()) return true;
        // From the outermost jump until it returns, steps count against the
        // budget.
        const bool outermost = !following_;
        if (outermost) swap_counts();
        bool written = spend(JUMP_STEPS);
        if (written) {
            const std::size_t resume = cursor_.position;
            const std::uint32_t nesting = cursor_.nesting;
            cursor_.position = static_cast<std::size_t>(target.value());
            cursor_.nesting = nesting + 1;
            written = skip_backref_chain(link_levels);
            if (written && !failed_) written = step();
            cursor_.position = resume;
            cursor_.nesting = nesting;
            failed_ = false;
        }
        if (outermost) swap_counts();
        return written;
    }

    // ----- Reading primitives that count their work
    //
    // An identifier is one step, a number one step per RUN_BYTES_PER_STEP
    // characters. Each stores what it read in `out` and returns false when
    // the budget ran out.

    [[nodiscard]] bool read_identifier(V0Read<V0Identifier>& out) noexcept {
        out = cursor_.read_identifier();
        return spend(1);
    }
    [[nodiscard]] bool read_base62(V0Read<std::uint64_t>& out) noexcept {
        const std::size_t start = cursor_.position;
        out = cursor_.read_base62();
        return spend_on_run(cursor_.position - start);
    }
    [[nodiscard]] bool read_tagged_base62(char tag, V0Read<std::uint64_t>& out) noexcept {
        const std::size_t start = cursor_.position;
        out = cursor_.read_tagged_base62(tag);
        return spend_on_run(cursor_.position - start);
    }

    // ----- The work budget

    // Counts `steps` against the work budget; false, after ending the
    // rendering as the size limit does, when that overdraws it. Every count
    // is checked, so a pass runs out exactly when its steps exceed the budget.
    [[nodiscard]] bool spend(std::uint64_t steps) noexcept {
        steps_left_ -= static_cast<std::int64_t>(steps);
        return steps_left_ >= 0 || exhaust();
    }
    // Counts a run of `length` characters that was read: a step per
    // RUN_BYTES_PER_STEP of them.
    [[nodiscard]] bool spend_on_run(std::size_t length) noexcept {
        return length < RUN_BYTES_PER_STEP || spend(length / RUN_BYTES_PER_STEP);
    }
    // Counts `steps` if the budget has them; otherwise counts nothing and
    // returns false, for a fast path to leave the steps to its general path.
    [[nodiscard]] bool spend_within_budget(std::int64_t steps) noexcept {
        if (steps_left_ < steps) return false;
        steps_left_ -= steps;
        return true;
    }
    // For tests and measurements: the steps counted so far, all of them and
    // those that count against the budget.
    std::uint64_t steps_spent() const noexcept {
        return static_cast<std::uint64_t>(UNCOUNTED_STEPS - uncounted_left()) + backref_steps_spent();
    }
    std::uint64_t backref_steps_spent() const noexcept { return static_cast<std::uint64_t>(budget_ - budget_left()); }

    // ----- Writing
    //
    // Each is a no-op that succeeds when the pass does not write, and each
    // piece written counts as a step.

    // The sink; only while writing().
    OutputSink& sink() noexcept { return *output_; }

    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write(std::string_view piece) noexcept {
        if (!writing()) return true;
        // Fast path of write_outside_window, the same bytes and the same step:
        // a step left and room in the window.
        if (write_within_window(1, piece)) return true;
        return write_outside_window(piece);
    }
    [[nodiscard]] bool write_char(char32_t c) noexcept { return !writing() || (spend(1) && output_->write_char(c)); }
    [[nodiscard]] bool write_decimal(std::uint64_t value) noexcept;
    // A crate's disambiguator as format_bracketed_hex made it: "[", the hex
    // digits and "]", three pieces.
    [[nodiscard]] bool write_bracketed_hex(std::string_view bracketed) noexcept;
    [[nodiscard]] bool write_placeholder() noexcept { return write("?"); }
    // Writes an identifier, decoding punycode (or showing "punycode{...}").
    [[nodiscard]] bool write_identifier(const V0Identifier& id) noexcept;
    // The rare case of write_identifier, out of the way of the common one.
    [[nodiscard]] TOLVIMER_NOINLINE bool write_punycode_identifier(const V0Identifier& id) noexcept;

    // ----- Window writes: fast paths of writing, for the rendering pass
    //
    // Each writes its pieces straight into the sink's window and counts
    // `steps` (those of the pieces and of what its caller read) when the
    // budget has the steps and the window the room; otherwise it counts and
    // writes nothing and returns false, for the caller to take its general
    // path, which writes the same bytes and counts the same steps. All of
    // them fail when TOLVIMER_FAST_WINDOW is off.

    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_within_window(std::int64_t steps, std::string_view piece) noexcept {
        if constexpr (!fast::window) return false;
        if (steps_left_ < steps || !output_->write_within_window(piece)) return false;
        steps_left_ -= steps;
        return true;
    }
    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_within_window(std::int64_t steps, std::string_view first,
                                                                  std::string_view second) noexcept {
        if constexpr (!fast::window) return false;
        if (steps_left_ < steps || !output_->write_within_window(first, second)) return false;
        steps_left_ -= steps;
        return true;
    }
    // The same for a name read from the text after a separator: a short name
    // with 16 bytes of text from its start is copied as a whole block of 16
    // (see OutputSink::write_within_window_padded), else as it stands.
    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_name_within_window(std::int64_t steps, std::string_view separator,
                                                                       std::string_view name) noexcept {
        if constexpr (!fast::window) return false;
        if (steps_left_ < steps) return false;
        if constexpr (fast::padded_copy) {
            if (name.size() <= 16 && block_readable(name.data()) &&
                output_->write_within_window_padded(separator, name)) {
                steps_left_ -= steps;
                return true;
            }
        }
        if (!output_->write_within_window(separator, name)) return false;
        steps_left_ -= steps;
        return true;
    }
    // The same for a name alone (no separator, which an empty window could
    // not take as a copy of a known size).
    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_name_within_window(std::int64_t steps,
                                                                       std::string_view name) noexcept {
        if constexpr (!fast::window) return false;
        if (steps_left_ < steps) return false;
        if constexpr (fast::padded_copy) {
            // With room for the block, the window is not empty: the copy of
            // the empty separator has somewhere to go.
            if (name.size() <= 16 && block_readable(name.data()) && output_->write_within_window_padded("", name)) {
                steps_left_ -= steps;
                return true;
            }
        }
        if (!output_->write_within_window(name)) return false;
        steps_left_ -= steps;
        return true;
    }
    // The same for a crate's name read from the text and its disambiguator
    // as format_bracketed_hex made it, the view `bracketed` of a buffer that
    // holds BRACKETED_HEX_SIZE bytes from its start: with a short name, both
    // are copied as whole blocks (of 16 and of BRACKETED_HEX_SIZE bytes),
    // else as they stand.
    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_crate_within_window(std::int64_t steps, std::string_view name,
                                                                        std::string_view bracketed) noexcept {
        if constexpr (!fast::window) return false;
        if (steps_left_ < steps) return false;
        if constexpr (fast::padded_copy) {
            if (name.size() <= 16 && block_readable(name.data()) &&
                output_->room() >= name.size() + BRACKETED_HEX_SIZE) {
                char* const to = output_->cursor();
                std::memcpy(to, name.data(), 16);
                std::memcpy(to + name.size(), bracketed.data(), BRACKETED_HEX_SIZE);
                output_->advance_to(to + name.size() + bracketed.size());
                steps_left_ -= steps;
                return true;
            }
        }
        if (!output_->write_within_window(name, bracketed)) return false;
        steps_left_ -= steps;
        return true;
    }

private:
    // Whether 16 bytes of the text are readable from `p`, a position in it.
    bool block_readable(const char* p) const noexcept {
        return reinterpret_cast<std::uintptr_t>(p) <= last_block_start_;
    }

    // Outside back-references steps are counted down from UNCOUNTED_STEPS,
    // which reading a text once cannot use up; within them from the budget.
    // `steps_left_` holds the count of where the pass is, `set_aside_` the
    // other one.
    static constexpr std::int64_t UNCOUNTED_STEPS = INT64_MAX;
    void swap_counts() noexcept {
        const std::int64_t left = steps_left_;
        steps_left_ = set_aside_;
        set_aside_ = left;
        following_ = !following_;
    }
    std::int64_t uncounted_left() const noexcept { return following_ ? set_aside_ : steps_left_; }
    std::int64_t budget_left() const noexcept { return following_ ? steps_left_ : set_aside_; }

    // At the target of a jump: while the target is itself a back-reference
    // of the same kind, the step there would open its levels, read the
    // reference and jump again, writing nothing unless a read or the nesting
    // limit fails; and what it recorded would be forgotten when the outer
    // jump returns. Such a chain renders exactly like a direct jump to its
    // last target with the levels of all its links, or like the first
    // failure along it, so it is resolved here without a frame per link.
    // Each link counts as a jump, and its number as any other.
    [[nodiscard]] bool skip_backref_chain(std::uint32_t link_levels) noexcept {
        if (cursor_.peek_byte() != 'B') return true;
        const V0BackrefChain chain = walk_backref_chain(cursor_.text, cursor_.position);
        if (!spend(JUMP_STEPS * chain.links + chain.number_chars / RUN_BYTES_PER_STEP)) return false;
        // Each link opens its levels, then the jump opens one more.
        const std::uint64_t reached = cursor_.nesting + std::uint64_t{chain.links} * (link_levels + 1);
        if (chain.malformed) {
            return record_error(reached + link_levels > MAX_NESTING ? V0Error::RecursionLimit : V0Error::InvalidSyntax);
        }
        if (reached > MAX_NESTING) return record_error(V0Error::RecursionLimit);
        cursor_.position = chain.end;
        cursor_.nesting = static_cast<std::uint32_t>(reached);
        return true;
    }

    // The general path of write(): counts the step and hands the piece to
    // the sink, which moves its window (or refuses the piece at the size
    // limit).
    TOLVIMER_NOINLINE bool write_outside_window(std::string_view piece) noexcept {
        return spend(1) && output_->write_text(piece);
    }

    // The budget ran out: only a rendering pass has one, and its sink
    // refuses everything from here on, as at the size limit.
    TOLVIMER_NOINLINE bool exhaust() noexcept {
        if (output_ != nullptr) output_->exhaust();
        return false;
    }

    V0Cursor cursor_;
    // Where the last 16 bytes of the text start, for a rendering pass over a
    // text of at least 16 bytes; else 0.
    std::uintptr_t last_block_start_ = 0;
    std::array<V0CrateRoot, CRATE_ROOT_SLOTS> crate_roots_;
    SizeLimitedFmtAdapter* output_ = nullptr;
    std::int64_t budget_;
    std::int64_t steps_left_;  // below zero once overdrawn
    std::int64_t set_aside_;
    bool following_ = false;  // within a back-reference
    bool failed_ = false;
    bool may_hold_marker_ = false;
    bool plain_form_ = false;  // a rendering pass of the plain form (which its sink asks for)
    V0Pass pass_;
};

// A plain identifier is one piece; decoding a punycode one costs a step per
// character of its encoded text (each may insert a code point into the
// decoded buffer) and a step per code point those insertions shift.
inline bool V0Renderer::write_identifier(const V0Identifier& id) noexcept {
    if (!id.punycode) return write(id.chars);
    return write_punycode_identifier(id);
}

}  // namespace tolvimer::v0
