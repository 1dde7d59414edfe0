// The driver of tools/compare_cores.py: runs one build of the core over a
// file of inputs, one per line ('\n' only; any other byte belongs to the
// input), and prints one record per input, in order. It uses the two calls
// that every revision of the core has, recognize_symbol and render_symbol,
// so that the same driver builds against an old and a new revision.
//
//     compare_driver INPUT          a digest record per input:
//         <outcome> <alternate> <plain> <nanoseconds>
//     compare_driver --full INPUT   the outputs themselves:
//         <outcome> <alternate length> <plain length>\n<alternate><plain>\n
//
// <outcome> is "-" for a text that is not a symbol; for a symbol it is "ok",
// or the letters of the error markers in its outputs (I invalid syntax,
// R recursion limit, S size limit), or "!<status>" when render_symbol did
// not complete. A form is <length>:<64-bit hash, hex>. <nanoseconds> is
// the time of the recognition and the two renderings.
//
// A revision with the front door (tolvimer::demangle, announced by
// TOLVIMER_FRONT_DOOR) is also demangled through it, in both forms; where
// its outcome or its text is not what the two steps give, "F" is added to
// <outcome>, so that the comparison shows it as a difference.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvimer/demangle.hpp"
// The two steps (and TOLVIMER_FRONT_DOOR) have their own internal header
// where it exists; before that, tolvimer/demangle.hpp declares them.
#if __has_include("tolvimer/internal/two_steps.hpp")
#include "tolvimer/internal/two_steps.hpp"
#endif

namespace {

// The markers as the renderers write them (spelled out here: a revision
// need not export them).
constexpr std::string_view MARKERS[] = {"{invalid syntax}", "{recursion limit reached}", "{size limit reached}"};
constexpr char MARKER_LETTERS[] = "IRS";

std::string outcome_of(bool recognized, int alternate_status, int plain_status, std::string_view alternate,
                       std::string_view plain) {
    if (!recognized) return "-";
    if (alternate_status != 0 || plain_status != 0)
        return "!" + std::to_string(alternate_status) + "," + std::to_string(plain_status);
    std::string letters;
    for (std::size_t i = 0; i < 3; ++i) {
        if (alternate.find(MARKERS[i]) != std::string_view::npos || plain.find(MARKERS[i]) != std::string_view::npos)
            letters += MARKER_LETTERS[i];
    }
    return letters.empty() ? "ok" : letters;
}

std::string digest(std::string_view s) {
    char field[48];
    std::snprintf(field, sizeof field, "%zu:%016" PRIx64, s.size(),
                  static_cast<std::uint64_t>(std::hash<std::string_view>{}(s)));
    return field;
}

int render(const tolvimer::DemangledSymbol& symbol, tolvimer::GrowableBuffer<4096>& out) {
    out.clear();
    return static_cast<int>(tolvimer::render_symbol(symbol, out));
}

#if defined(TOLVIMER_FRONT_DOOR)
// Whether the front door gives what the two steps gave: the text, and the
// outcome of the first marker (in the order of MARKERS) present in it.
bool front_door_agrees(std::string_view text, bool recognized, std::string_view two_steps, bool alternate_form) {
    tolvimer::GrowableBuffer<4096> out(alternate_form);
    const tolvimer::DemangleStatus status = tolvimer::demangle(text, out).status;
    if (!recognized) return status == tolvimer::DemangleStatus::not_a_symbol && out.size() == 0;
    constexpr tolvimer::DemangleStatus ERRORS[] = {tolvimer::DemangleStatus::invalid_syntax,
                                                   tolvimer::DemangleStatus::recursion_limit,
                                                   tolvimer::DemangleStatus::size_limit};
    tolvimer::DemangleStatus expected = tolvimer::DemangleStatus::demangled;
    for (std::size_t i = 0; i < 3; ++i) {
        if (two_steps.find(MARKERS[i]) != std::string_view::npos) {
            expected = ERRORS[i];
            break;
        }
    }
    return status == expected && out.view() == two_steps;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc == 3 && std::strcmp(argv[1], "--full") == 0;
    if (argc != 2 && !full) {
        std::fprintf(stderr, "usage: compare_driver [--full] INPUT\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[argc - 1], "rb");
    if (file == nullptr) {
        std::perror(argv[argc - 1]);
        return 2;
    }
    std::string data;
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) data.append(chunk, n);
    std::fclose(file);

    tolvimer::GrowableBuffer<4096> alternate(true), plain(false);
    std::string record;
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        const std::string_view text(data.data() + pos, end - pos);
        pos = end + 1;

        const auto start = std::chrono::steady_clock::now();
        const std::optional<tolvimer::DemangledSymbol> symbol = tolvimer::recognize_symbol(text);
        int alternate_status = 0, plain_status = 0;
        alternate.clear();
        plain.clear();
        if (symbol) {
            alternate_status = render(*symbol, alternate);
            plain_status = render(*symbol, plain);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);

        record = outcome_of(symbol.has_value(), alternate_status, plain_status, alternate.view(), plain.view());
#if defined(TOLVIMER_FRONT_DOOR)
        if (alternate_status == 0 && plain_status == 0 &&
            !(front_door_agrees(text, symbol.has_value(), alternate.view(), true) &&
              front_door_agrees(text, symbol.has_value(), plain.view(), false))) {
            record += "F";
        }
#endif
        if (full) {
            record += " " + std::to_string(alternate.size()) + " " + std::to_string(plain.size()) + "\n";
            record.append(alternate.view()).append(plain.view()) += "\n";
        } else {
            record += " " + digest(alternate.view()) + " " + digest(plain.view()) + " " +
                      std::to_string(static_cast<long long>(ns.count())) + "\n";
        }
        std::fwrite(record.data(), 1, record.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
