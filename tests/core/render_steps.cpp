// Reports the work of rendering v0 names: for each name, the steps the
// rendering pass counts when nothing limits it (all of them, and those at
// the targets of back-references, which count against the budget), the
// budget of its text, and whether the pass with that budget ran out of it.
// Used by the tests of the work budget and to measure real symbols.
//
// Input: one v0 text per line (what follows the `_R` prefix), hex-encoded.
// Output per line:
//     <steps> " " <steps through back-references> " " <budget> " "
//     <"exhausted" or "within">
// The alternate form is rendered, or the plain form with `--plain`.
#include <iostream>
#include <string>
#include <string_view>

#include "hex_lines.hpp"
#include "lib/size_limited_adapter.hpp"
#include "tolvimer/demangle.hpp"
#include "v0/renderer.hpp"

int main(int argc, char** argv) {
    const bool alternate_form = !(argc == 2 && std::string_view(argv[1]) == "--plain");
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string text = hex_lines::from_hex(line);
        const std::uint64_t budget = tolvimer::work_budget(text.size());
        std::uint64_t steps = 0;
        std::uint64_t backref_steps = 0;
        bool exhausted = false;
        for (const std::uint64_t limit : {std::uint64_t{INT64_MAX}, budget}) {
            tolvimer::GrowableBuffer<256> out(alternate_form);
            tolvimer::SizeLimitedFmtAdapter adapter(out);
            tolvimer::v0::V0Renderer renderer(text, adapter, limit);
            (void)tolvimer::v0::render_path(renderer, true);
            adapter.finish();
            if (limit == budget) {
                exhausted = renderer.backref_steps_spent() > budget;
            } else {
                steps = renderer.steps_spent();
                backref_steps = renderer.backref_steps_spent();
            }
        }
        std::cout << steps << ' ' << backref_steps << ' ' << budget << ' ' << (exhausted ? "exhausted" : "within")
                  << '\n';
    }
    return 0;
}
