// Renders symbols with the core library and prints the raw output, markers
// included, which the Python module turns into exceptions. Used by the tests
// to check what the renderers write around an error.
//
// Input: one symbol per line, hex-encoded. Output per line:
//   "-" when the text is not recognised, otherwise
//   <alternate form, hex> " " <plain form, hex>
// With `--small-window` the output starts in a window of 8 bytes instead of
// 256, so that more pieces meet the end of a window.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "hex_lines.hpp"
#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"

// A caller cannot make up a symbol that recognition did not accept (a
// hand-built one could make the renderer read out of bounds).
static_assert(!std::is_default_constructible_v<tolvimer::DemangledSymbol>);
static_assert(!std::is_aggregate_v<tolvimer::DemangledSymbol>);

namespace {

using hex_lines::from_hex;
using hex_lines::to_hex;

template <std::size_t InlineBytes>
std::string render(const tolvimer::DemangledSymbol& symbol, bool alternate_form) {
    tolvimer::GrowableBuffer<InlineBytes> out(alternate_form);
    if (tolvimer::render_symbol(symbol, out) != tolvimer::RenderStatus::complete) return "!";
    return to_hex(out.view());
}

}  // namespace

int main(int argc, char** argv) {
    const bool small_window = argc == 2 && std::string_view(argv[1]) == "--small-window";
    const auto render_form = small_window ? render<8> : render<256>;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string text = from_hex(line);
        const auto symbol = tolvimer::recognize_symbol(text);
        if (!symbol) {
            std::cout << "-\n";
        } else {
            std::cout << render_form(*symbol, true) << ' ' << render_form(*symbol, false) << '\n';
        }
    }
    return 0;
}
