// Differential target for the ways the core can skip work, built against a
// core whose memo is on from the first visited node:
// - rendering into a sink that keeps its output (so that subtrees seen
//   before are repeated from it) and into one that keeps nothing (so that
//   they are rendered again) must give the same status and text;
// - the module's one-pass call must agree with recognition and rendering as
//   two steps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace {

#define MEMO_CHECK(condition) \
    do {                      \
        if (!(condition)) std::abort(); \
    } while (false)

// A sink with no window and no memory of its own output: every piece goes
// through overflow, and nothing can be repeated from it.
class ForgetfulSink final : public tolvimer::OutputSink {
public:
    explicit ForgetfulSink(bool alternate_form) : OutputSink(alternate_form) {}
    const std::string& text() const { return text_; }

private:
    bool overflow(std::string_view piece) noexcept override {
        text_.append(piece);
        return true;
    }
    std::string text_;
};

std::string two_steps(std::string_view text, bool alternate_form, bool keeping) {
    const auto symbol = tolvimer::recognize_symbol(text);
    if (!symbol) return "-";
    if (keeping) {
        tolvimer::GrowableBuffer<64> out(alternate_form);
        const auto status = tolvimer::render_symbol(*symbol, out);
        return std::to_string(static_cast<int>(status)) + std::string(out.view());
    }
    ForgetfulSink out(alternate_form);
    const auto status = tolvimer::render_symbol(*symbol, out);
    return std::to_string(static_cast<int>(status)) + out.text();
}

std::string one_pass(std::string_view text, bool alternate_form) {
    tolvimer::GrowableBuffer<64> out(alternate_form);
    switch (tolvimer::demangle_in_one_pass(text, out)) {
        case tolvimer::OnePassResult::not_a_symbol: return "-";
        case tolvimer::OnePassResult::rendered: return "0" + std::string(out.view());
        case tolvimer::OnePassResult::undecided: break;
    }
    return two_steps(text, alternate_form, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool alternate_form : {true, false}) {
        const std::string kept = two_steps(text, alternate_form, true);
        MEMO_CHECK(kept == two_steps(text, alternate_form, false));
        MEMO_CHECK(kept == one_pass(text, alternate_form));
    }
    return 0;
}
