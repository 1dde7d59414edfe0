// Refusals by the caller's sink at every point of a rendering.
//
// For a recognised input, the full output is first rendered into a sink that
// never refuses, keeping where each piece ends. Then, for byte budgets N, the
// symbol is rendered again into a sink that accepts pieces while they fit
// within N bytes and refuses the first one that does not: the result must be
// `refused` exactly when the full output is longer than N (else `complete`),
// the sink must have received exactly the leading pieces of the full output
// that fit, piece by piece, and nothing may be written after the refusal.
//
// The front door meets the same refusals through a caller's array of N
// bytes: `out_of_memory` with the array's text as it was when the rendering
// does not fit, the whole rendering when it does.
//
// Only where N falls between piece boundaries matters, so each boundary is
// tried (both ends of the range of N it covers). For outputs of many pieces a
// deterministic sample of boundaries is taken, always including the first and
// the last ones (around the size-limit marker and the trailing text), and
// fewer of them the longer the output, to bound the work per input.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"

namespace {

constexpr std::size_t EXHAUSTIVE_PIECES = 256;
// Pieces rendered per form, summed over the sampled budgets, for long outputs.
constexpr std::size_t SAMPLE_WORK = 1u << 17;
constexpr std::size_t MIN_SAMPLES = 6;
constexpr std::size_t MAX_SAMPLES = 48;
// Past this many pieces (outputs near the size limit) only the last
// boundaries and one more are tried, and only in the first form that gets
// there, to keep an input within a second or so.
constexpr std::size_t HUGE_PIECES = 20000;

void check_budget(const tolvimer::DemangledSymbol& symbol, bool alternate_form, std::string_view full,
                  const std::vector<std::size_t>& ends, std::size_t budget) {
    fuzz::PrefixCheckingSink sink(alternate_form, budget, full, ends);
    const tolvimer::RenderStatus status = tolvimer::render_symbol(symbol, sink);

    const std::size_t fitting =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), budget) - ends.begin());
    if (full.size() <= budget) {
        FUZZ_CHECK(status == tolvimer::RenderStatus::complete);
        FUZZ_CHECK(!sink.refused());
    } else {
        FUZZ_CHECK(status == tolvimer::RenderStatus::refused);
        FUZZ_CHECK(sink.refused());
    }
    FUZZ_CHECK(sink.pieces() == fitting);
}

void check_front_door(std::string_view text, bool alternate_form, std::string_view full) {
    constexpr std::string_view HELD = "held";
    for (const std::size_t room : {full.size(), full.size() + 1, full.size() - 1}) {
        if (room == SIZE_MAX) break;  // an empty rendering fits any array
        fuzz::FixedBuffer out(alternate_form, HELD.size() + room);
        FUZZ_CHECK(out.write_text(HELD));
        const tolvimer::DemangleStatus status = tolvimer::demangle(text, out).status;
        if (room < full.size()) {
            FUZZ_CHECK(status == tolvimer::DemangleStatus::out_of_memory);
            FUZZ_CHECK(out.view() == HELD);
        } else {
            FUZZ_CHECK(status != tolvimer::DemangleStatus::out_of_memory &&
                       status != tolvimer::DemangleStatus::not_a_symbol);
            FUZZ_CHECK(out.view().substr(HELD.size()) == full);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto symbol = tolvimer::recognize_symbol(text);
    if (!symbol) return 0;

    std::uint64_t seed = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ULL;

    for (const bool alternate_form : {true, false}) {
        fuzz::RecordingSink reference(alternate_form);
        FUZZ_CHECK(tolvimer::render_symbol(*symbol, reference) == tolvimer::RenderStatus::complete);
        const std::string_view full = reference.text();
        const std::vector<std::size_t>& ends = reference.ends();
        const std::size_t count = ends.size();

        // Exactly k pieces fit for budgets from start_k to ends[k] - 1.
        auto try_class = [&](std::size_t k) {
            const std::size_t start = k == 0 ? 0 : ends[k - 1];
            check_budget(*symbol, alternate_form, full, ends, start);
            if (ends[k] - 1 != start) check_budget(*symbol, alternate_form, full, ends, ends[k] - 1);
        };
        if (count > HUGE_PIECES) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            check_budget(*symbol, alternate_form, full, ends, ends[count - 2]);
            check_budget(*symbol, alternate_form, full, ends, ends[count - 1] - 1);
            check_budget(*symbol, alternate_form, full, ends, ends[static_cast<std::size_t>(seed >> 33) % count]);
            check_budget(*symbol, alternate_form, full, ends, full.size());
            break;
        }
        if (count <= EXHAUSTIVE_PIECES) {
            for (std::size_t k = 0; k < count; ++k) try_class(k);
        } else {
            const std::size_t samples = std::clamp(SAMPLE_WORK / count, MIN_SAMPLES, MAX_SAMPLES);
            for (std::size_t k = 0; k < samples / 3; ++k) {
                try_class(k);
                try_class(count - 1 - k);
            }
            for (std::size_t i = 0; i < samples / 3; ++i) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                try_class(static_cast<std::size_t>(seed >> 33) % count);
            }
        }
        check_budget(*symbol, alternate_form, full, ends, full.size());
        check_budget(*symbol, alternate_form, full, ends, full.size() + 1);
        check_front_door(text, alternate_form, full);
    }
    return 0;
}
