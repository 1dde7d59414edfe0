// The usage example of tolvimer/demangle.hpp, compiled and run: the lines
// between the markers are the header's example, word for word (the tests
// compare them), wrapped in a function that each argument is passed to.
#include <cstdio>
#include <string_view>

#include "tolvimer/demangle.hpp"

namespace {

void use(std::string_view text) {
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
}

void report(std::string_view text, std::string_view what) {
    std::printf("%.*s: %.*s\n", static_cast<int>(text.size()), text.data(), static_cast<int>(what.size()), what.data());
}

void example(std::string_view text) {
    // clang-format off
    // [usage example: compiled and run by tests/core/header_example.cpp]
    tolvimer::GrowableBuffer<256> out(/*alternate_form=*/true);
    const tolvimer::DemangleOutcome outcome = tolvimer::demangle(text, out);
    switch (outcome.status) {
        case tolvimer::DemangleStatus::demangled:
            use(out.view());
            break;
        case tolvimer::DemangleStatus::not_a_symbol:
            use(text);  // not Rust: shown as it is
            break;
        default:  // malformed, too deep, too large, or out of memory
            report(text, tolvimer::describe(outcome.status));
            break;
    }
    // [end of usage example]
    // clang-format on
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) example(argv[i]);
    return 0;
}
