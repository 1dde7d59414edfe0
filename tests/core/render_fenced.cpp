// Renders each symbol from memory that ends where the symbol ends: the page
// after its last byte cannot be read, so a read past the end of the text
// stops the program. Both readings of the core are run: recognition then
// rendering, and the front door (the one-pass writer, and the marker search
// over what it wrote).
//
// Input: one symbol per line, hex-encoded. Output per line, four fields
// separated by spaces (alternate and plain form after recognition, then
// alternate and plain form of the front door), each of them
//   "-" when the text is not a symbol,
//   "?" when the front door ran out of memory or met a fault,
//   "!" when rendering failed,
//   "x" followed by the output in hex otherwise.
// Where memory cannot be fenced, the one line "unsupported" is written.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define TOLVIMER_FENCED 1
#endif

#include "hex_lines.hpp"
#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"

namespace {

using hex_lines::from_hex;
using hex_lines::to_hex;

std::string recognized(std::string_view text, bool alternate_form) {
    const auto symbol = tolvimer::recognize_symbol(text);
    if (!symbol) return "-";
    tolvimer::GrowableBuffer<256> out(alternate_form);
    if (tolvimer::render_symbol(*symbol, out) != tolvimer::RenderStatus::complete) return "!";
    return "x" + to_hex(out.view());
}

std::string in_one_pass(std::string_view text, bool alternate_form) {
    tolvimer::GrowableBuffer<256> out(alternate_form);
    switch (tolvimer::demangle(text, out).status) {
        case tolvimer::DemangleStatus::not_a_symbol: return "-";
        case tolvimer::DemangleStatus::out_of_memory:
        case tolvimer::DemangleStatus::internal_fault: return "?";
        case tolvimer::DemangleStatus::demangled:
        case tolvimer::DemangleStatus::invalid_syntax:
        case tolvimer::DemangleStatus::recursion_limit:
        case tolvimer::DemangleStatus::size_limit: break;
    }
    return "x" + to_hex(out.view());
}

}  // namespace

int main() {
#if defined(TOLVIMER_FENCED)
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string text = from_hex(line);
        // Enough whole pages for the text, then the fence.
        const std::size_t pages = text.size() / page + 1;
        const std::size_t size = (pages + 1) * page;
        void* const mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return 2;
        char* const fence = static_cast<char*>(mapping) + pages * page;
        if (mprotect(fence, page, PROT_NONE) != 0) return 2;
        char* const start = fence - text.size();
        std::memcpy(start, text.data(), text.size());
        // The text is read only from here on.
        if (mprotect(mapping, pages * page, PROT_READ) != 0) return 2;
        const std::string_view view(start, text.size());
        std::cout << recognized(view, true) << ' ' << recognized(view, false) << ' ' << in_one_pass(view, true) << ' '
                  << in_one_pass(view, false) << '\n';
        munmap(mapping, size);
    }
#else
    std::cout << "unsupported\n";
#endif
    return 0;
}
