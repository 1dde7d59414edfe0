// The sink that keeps a rendering within OUTPUT_SIZE_LIMIT bytes.
#pragma once

#include <algorithm>
#include <cstddef>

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

    // The open window, for a renderer that checks once that a run of pieces
    // fits and then writes them in place: `room()` bytes may be written from
    // `cursor()` on, and `advance_to(end)` keeps those before `end` (bytes
    // written after it are scratch). A run within `room()` is written exactly
    // as its pieces would be one by one, since each of them would fit; the
    // window is empty once the budget is exhausted.
    char* cursor() const noexcept { return next_; }
    std::size_t room() const noexcept { return static_cast<std::size_t>(limit_ - next_); }
    void advance_to(char* end) noexcept { next_ = end; }

    // The same for the window of `target` itself, without an adapter: for a
    // rendering that is known before it starts to fit both that window and
    // OUTPUT_SIZE_LIMIT, so that no piece of it could be refused.
    static char* cursor_of(const OutputSink& target) noexcept { return target.next_; }
    static std::size_t room_of(const OutputSink& target) noexcept {
        return static_cast<std::size_t>(target.limit_ - target.next_);
    }
    static void advance_to(OutputSink& target, char* end) noexcept { target.next_ = end; }

private:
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
        window_start_ = next_ = target_.next_;
        const auto room = static_cast<std::size_t>(target_.limit_ - target_.next_);
        limit_ = next_ + (exhausted_ ? 0 : std::min(room, budget_));
    }

    void close_window() noexcept {
        budget_ -= static_cast<std::size_t>(next_ - window_start_);
        target_.next_ = next_;
        window_start_ = next_;
    }

    OutputSink& target_;
    std::size_t budget_;  // bytes still allowed, not counting the open window's use
    char* window_start_ = nullptr;
    bool exhausted_ = false;
};

}  // namespace tolvimer
