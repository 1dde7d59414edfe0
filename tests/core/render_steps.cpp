// Reports the work of rendering v0 names: for each name, the steps the
// rendering pass counts when nothing limits it (all of them, and those at
// the targets of back-references, which count against the budget), the
// budget of its text, and whether the pass with that budget ran out of it.
// Used by the tests of the work budget, to measure real symbols, and to
// compare cores built with and without their fast paths.
//
// Input: one v0 text per line (what follows the `_R` prefix), hex-encoded,
// optionally followed by " " and a budget to use instead of the text's own.
// Output per line:
//     <steps> " " <steps through back-references> " " <budget> " "
//     <"exhausted" or "within">
// and with `--output` also " " and the hex of what the pass with that budget
// wrote (up to where it stopped; no size-limit marker).
// The alternate form is rendered, or the plain form with `--plain`.
// `--switches` prints the fast-path switches the core was built with instead.
#include <iostream>
#include <string>
#include <string_view>

#include "hex_lines.hpp"
#include "lib/fast_paths.hpp"
#include "lib/size_limited_adapter.hpp"
#include "tolvimer/demangle.hpp"
#include "v0/grammar.hpp"

int main(int argc, char** argv) {
    bool alternate_form = true;
    bool show_output = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--plain") {
            alternate_form = false;
        } else if (arg == "--output") {
            show_output = true;
        } else if (arg == "--switches") {
            namespace fast = tolvimer::fast;
            std::cout << "nested_run=" << fast::nested_run << " crate_root_cache=" << fast::crate_root_cache
                      << " window=" << fast::window << " padded_copy=" << fast::padded_copy
                      << " short_disambiguator=" << fast::short_disambiguator
                      << " skipped_disambiguator=" << fast::skipped_disambiguator
                      << " marker_skip=" << fast::marker_skip << " second_path=" << fast::second_path
                      << " legacy_in_place=" << fast::legacy_in_place << " legacy_blocks=" << fast::legacy_blocks
                      << " legacy_in_room=" << fast::legacy_in_room << " sse2=" << fast::sse2 << '\n';
            return 0;
        } else {
            std::cerr << "usage: render_steps [--plain] [--output] | --switches\n";
            return 2;
        }
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t space = line.find(' ');
        const std::string text = hex_lines::from_hex(line.substr(0, space));
        const std::uint64_t budget =
            space == std::string::npos ? tolvimer::work_budget(text.size()) : std::stoull(line.substr(space + 1));
        std::uint64_t steps = 0;
        std::uint64_t backref_steps = 0;
        bool exhausted = false;
        std::string output;
        for (const std::uint64_t limit : {std::uint64_t{INT64_MAX}, budget}) {
            tolvimer::GrowableBuffer<256> out(alternate_form);
            tolvimer::SizeLimitedFmtAdapter adapter(out);
            tolvimer::v0::V0Renderer renderer(text, adapter, limit);
            (void)tolvimer::v0::render_path(renderer, true);
            adapter.finish();
            if (limit == budget) {
                exhausted = renderer.backref_steps_spent() > budget;
                output = hex_lines::to_hex(out.view());
            } else {
                steps = renderer.steps_spent();
                backref_steps = renderer.backref_steps_spent();
            }
        }
        std::cout << steps << ' ' << backref_steps << ' ' << budget << ' ' << (exhausted ? "exhausted" : "within");
        if (show_output) std::cout << ' ' << output;
        std::cout << '\n';
    }
    return 0;
}
