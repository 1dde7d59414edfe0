// Drives the front door, tolvimer::demangle, as a C++ caller would, and
// prints its whole outcome. Used by the tests of its contract, and by
// .ci/cross_arch.sh, which builds it for other architectures and compares
// their outputs with those of the native build byte for byte.
//
// Input: one request per line, "<capacity> <symbol, hex>". The symbol is
// demangled in the alternate and the plain form, each into a buffer that
// already holds "held": a GrowableBuffer when the capacity is "-", else a
// caller's array of that many bytes after "held", which refuses what does
// not fit. Output per line, for each form in turn, separated by " ":
//   <status>,<scheme>,<text after "held", hex>,<"held" kept: 1 or 0>
//
// Three capacities place the symbol in the buffer's own memory instead:
// "kept" writes it after "held" into a GrowableBuffer of 16 inline bytes (so
// that the buffer moves, more than once, while it is rendered) and demangles
// that text; "window" copies it into the window of an array with room to
// spare, beyond the buffer's text; "across" copies it to the end of that
// window, its last byte past it. "held" stands for "held" and the symbol in
// the first case, for "held" alone in the others.
#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "hex_lines.hpp"
#include "tolvimer/demangle.hpp"

namespace {

constexpr std::string_view HELD = "held";

// A caller's array of fixed size as a text buffer.
class ArrayBuffer final : public tolvimer::TextBuffer {
public:
    ArrayBuffer(bool alternate_form, std::size_t capacity)
        : TextBuffer(alternate_form), storage_(new char[capacity + 1]) {
        begin_ = next_ = storage_.get();
        limit_ = storage_.get() + capacity;
    }

private:
    bool overflow(std::string_view) noexcept override { return false; }
    std::unique_ptr<char[]> storage_;
};

const char* status_name(tolvimer::DemangleStatus status) {
    switch (status) {
        case tolvimer::DemangleStatus::demangled: return "demangled";
        case tolvimer::DemangleStatus::not_a_symbol: return "not_a_symbol";
        case tolvimer::DemangleStatus::invalid_syntax: return "invalid_syntax";
        case tolvimer::DemangleStatus::recursion_limit: return "recursion_limit";
        case tolvimer::DemangleStatus::size_limit: return "size_limit";
        case tolvimer::DemangleStatus::out_of_memory: return "out_of_memory";
        case tolvimer::DemangleStatus::internal_fault: return "internal_fault";
    }
    return "?";
}

// What out holds after `held`, and the outcome.
std::string report(const tolvimer::DemangleOutcome& outcome, const tolvimer::TextBuffer& out, std::string_view held) {
    const std::string_view view = out.view();
    const bool kept = view.substr(0, held.size()) == held;
    std::string line = status_name(outcome.status);
    line += outcome.scheme == tolvimer::ManglingScheme::legacy ? ",legacy," : ",v0,";
    line += hex_lines::to_hex(view.substr(std::min(held.size(), view.size())));
    line += kept ? ",1" : ",0";
    return line;
}

std::string run(std::string_view text, tolvimer::TextBuffer& out) {
    if (!out.write_text(HELD)) return "!";
    return report(tolvimer::demangle(text, out), out, HELD);
}

// The symbol demangled from the buffer's own memory (see the top).
std::string run_inside(const std::string& where, std::string_view symbol, bool alternate_form) {
    if (where == "kept") {
        tolvimer::GrowableBuffer<16> out(alternate_form);
        if (!out.write_text(HELD) || !out.write_text(symbol)) return "!";
        const std::string held(out.view());
        return report(tolvimer::demangle(out.view().substr(HELD.size()), out), out, held);
    }
    const std::size_t room = HELD.size() + 3 * symbol.size() + 4096;
    ArrayBuffer out(alternate_form, room);
    if (!out.write_text(HELD)) return "!";
    // The window starts after "held"; the array has one byte past its end.
    char* const window = const_cast<char*>(out.view().data()) + HELD.size();
    const std::size_t at = where == "window" ? 7 : room - HELD.size() - symbol.size() + 1;
    std::copy(symbol.begin(), symbol.end(), window + at);
    return report(tolvimer::demangle(std::string_view(window + at, symbol.size()), out), out, HELD);
}

}  // namespace

int main() {
#if defined(_WIN32)
    // Lines end in "\n" on every system, so that the outputs compare byte
    // for byte.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string capacity;
        std::string hex;
        fields >> capacity >> hex;
        const std::string text = hex_lines::from_hex(hex);
        std::string results[2];
        for (const bool alternate_form : {true, false}) {
            if (capacity == "kept" || capacity == "window" || capacity == "across") {
                results[alternate_form ? 0 : 1] = run_inside(capacity, text, alternate_form);
            } else if (capacity == "-") {
                tolvimer::GrowableBuffer<16> out(alternate_form);
                results[alternate_form ? 0 : 1] = run(text, out);
            } else {
                ArrayBuffer out(alternate_form, HELD.size() + std::stoul(capacity));
                results[alternate_form ? 0 : 1] = run(text, out);
            }
        }
        std::cout << results[0] << ' ' << results[1] << '\n';
    }
    return 0;
}
