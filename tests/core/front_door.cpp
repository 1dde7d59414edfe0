// Drives the front door, tolvimer::demangle, as a C++ caller would, and
// prints its whole outcome. Used by the tests of its contract.
//
// Input: one request per line, "<capacity> <symbol, hex>". The symbol is
// demangled in the alternate and the plain form, each into a buffer that
// already holds "held": a GrowableBuffer when the capacity is "-", else a
// caller's array of that many bytes after "held", which refuses what does
// not fit. Output per line, for each form in turn, separated by " ":
//   <status>,<scheme>,<text after "held", hex>,<"held" kept: 1 or 0>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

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

std::string run(std::string_view text, tolvimer::TextBuffer& out) {
    if (!out.write_text(HELD)) return "!";
    const tolvimer::DemangleOutcome outcome = tolvimer::demangle(text, out);
    const std::string_view view = out.view();
    const bool kept = view.substr(0, HELD.size()) == HELD;
    std::string line = status_name(outcome.status);
    line += outcome.scheme == tolvimer::ManglingScheme::legacy ? ",legacy," : ",v0,";
    line += hex_lines::to_hex(view.substr(HELD.size()));
    line += kept ? ",1" : ",0";
    return line;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string capacity;
        std::string hex;
        fields >> capacity >> hex;
        const std::string text = hex_lines::from_hex(hex);
        std::string results[2];
        for (const bool alternate_form : {true, false}) {
            if (capacity == "-") {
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
