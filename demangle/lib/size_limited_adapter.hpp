// The sink that keeps a rendering within OUTPUT_SIZE_LIMIT bytes.
#pragma once

#include <algorithm>
#include <cstddef>

#include "lib/portability.hpp"
#include "lib/text_copy.hpp"
#include "tolvimer/demangle.hpp"

namespace tolvimer {

// Forwards pieces to a target sink until OUTPUT_SIZE_LIMIT bytes have been
// written; the piece that would cross the limit is refused whole, and so is
// every piece after it (the budget is then exhausted for good).
//
// To keep the common write a bounds check and a copy, the adapter writes
// straight into the target's window, clamped to the bytes still allowed;
// only a piece that does not fit reaches `overflow`, which settles the
// budget and lets the target grow. Call `finish()` before anything else
// writes to the target.
class SizeLimitedFmtAdapter final : public OutputSink {
public:
    explicit SizeLimitedFmtAdapter(OutputSink& target) noexcept
        : OutputSink(target.alternate_form()), target_(target), budget_(OUTPUT_SIZE_LIMIT) {
        open_window();
    }
    ~SizeLimitedFmtAdapter() override { finish(); }

    // True once a piece was refused for want of budget, or the renderer ran
    // out of its work budget (see exhaust).
    bool exhausted() const noexcept { return exhausted_; }

    // Ends the rendering as if the size limit had been reached: every later
    // piece is refused. The v0 renderer calls this when its work budget runs
    // out, so that both limits end a rendering alike.
    void exhaust() noexcept {
        close_window();
        exhausted_ = true;
        limit_ = next_;
    }

    // Hands what was written through the window over to the target.
    void finish() noexcept { close_window(); }

    // The writes of OutputSink, with the copy of a short piece inlined: the
    // renderers write through the adapter.
    [[nodiscard]] bool write_text(std::string_view piece) noexcept {
        if (!write_within_window(piece)) return overflow(piece);
        return true;
    }
    [[nodiscard]] bool write_char(char32_t c) noexcept {
        char bytes[4];
        return write_text(std::string_view(bytes, encode_utf8(c, bytes)));
    }

    // Appends `piece` when it fits into the window as it stands, and returns
    // false, having written nothing, when it does not: a writer's fast path,
    // which goes through write_text when this fails.
    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_within_window(std::string_view piece) noexcept {
        if (piece.size() > room()) return false;
        copy_piece(next_, piece.data(), piece.size());
        next_ += piece.size();
        return true;
    }

    // The same for two pieces, one after the other, when both fit.
    [[nodiscard]] TOLVIMER_ALWAYS_INLINE bool write_within_window(std::string_view first,
                                                                  std::string_view second) noexcept {
        if (first.size() + second.size() > room()) return false;
        // The window moves on before the copies: nothing is read back after
        // a copy that is a call.
        char* const to = next_;
        next_ = to + first.size() + second.size();
        copy_piece(to, first.data(), first.size());
        copy_piece(to + first.size(), second.data(), second.size());
        return true;
    }

    // The same for a `second` of at most 16 bytes, when the window has room
    // for `first` and 16 bytes: the 16 bytes from the start of `second` are
    // copied whole, those past `second` into the window's scratch (later
    // writes overwrite them). The caller must make sure that 16 bytes are
    // readable from second.data() (`second` lies in a text that goes on).
    // False, having written nothing, when the room is not there.
    [[nodiscard]] bool write_within_window_padded(std::string_view first, std::string_view second) noexcept {
        if (second.size() > 16 || first.size() + 16 > room()) return false;
        char* const to = next_;
        next_ = to + first.size() + second.size();
        copy_piece(to, first.data(), first.size());
        std::memcpy(to + first.size(), second.data(), 16);
        return true;
    }

    // The open window, for a renderer that checks once that a run of pieces
    // fits and then writes them in place: `room()` bytes may be written from
    // `cursor()` on, and `advance_to(end)` keeps those before `end` (bytes
    // written after it are scratch). A run within `room()` is written exactly
    // as its pieces would be one by one, since each of them would fit; the
    // window is empty once the budget is exhausted.
    char* cursor() const noexcept { return next_; }
    // The bytes that may still be written before the size limit (0 once it
    // was reached): a piece of at most this many is not refused for want of
    // budget.
    std::size_t budget_left() const noexcept {
        return exhausted_ ? 0 : budget_ - static_cast<std::size_t>(next_ - window_start_);
    }
    std::size_t room() const noexcept { return static_cast<std::size_t>(limit_ - next_); }
    void advance_to(char* end) noexcept { next_ = end; }

    // The same for the window of `target` itself, without an adapter: for a
    // rendering that is known before it starts to fit both that window and
    // OUTPUT_SIZE_LIMIT, so that no piece of it could be refused.
    static char* cursor_of(const OutputSink& target) noexcept { return target.*NEXT; }
    static std::size_t room_of(const OutputSink& target) noexcept {
        return static_cast<std::size_t>(target.*LIMIT - target.*NEXT);
    }
    static void advance_to(OutputSink& target, char* end) noexcept { target.*NEXT = end; }

private:
    // The target's window. OutputSink keeps its window to itself and the
    // classes derived from it; one of those reaches the window of another
    // sink through pointers to the members, formed under its own name.
    static constexpr char* OutputSink::* NEXT = &SizeLimitedFmtAdapter::next_;
    static constexpr char* OutputSink::* LIMIT = &SizeLimitedFmtAdapter::limit_;

    bool overflow(std::string_view piece) noexcept override {
        close_window();
        if (exhausted_ || piece.size() > budget_) {
            exhausted_ = true;
            limit_ = next_;  // an empty window: every later write comes here
            return false;
        }
        budget_ -= piece.size();
        const bool written = target_.write_text(piece);
        open_window();
        return written;
    }

    void open_window() noexcept {
        window_start_ = next_ = target_.*NEXT;
        const auto room = static_cast<std::size_t>(target_.*LIMIT - target_.*NEXT);
        limit_ = next_ + (exhausted_ ? 0 : std::min(room, budget_));
    }

    void close_window() noexcept {
        budget_ -= static_cast<std::size_t>(next_ - window_start_);
        target_.*NEXT = next_;
        window_start_ = next_;
    }

    OutputSink& target_;
    std::size_t budget_;  // bytes still allowed, not counting the open window's use
    char* window_start_ = nullptr;
    bool exhausted_ = false;
};

}  // namespace tolvimer
