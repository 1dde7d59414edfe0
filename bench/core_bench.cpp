// Times the demangler core alone, without Python, over a corpus of symbols
// (one per line): recognition alone, rendering alone (of symbols recognised
// beforehand), both as two steps (full_*), and both as the module runs them
// (one_pass_*: the front door, tolvimer::demangle), in the
// alternate and the plain form. Each mode makes one pass over the whole corpus per
// repeat; the modes take turns within a repeat so that drift of the clock
// rate touches them alike.
//
//     core_bench CORPUS [--repeats N] [--cases FILE] [--only MODE]
//     core_bench --check FILE
//
// The cases FILE holds synthetic cases, "name<TAB>symbol" per line; each is
// timed per call as the module runs it, alternate form. --only runs one mode
// (and no cases), for profiling. --check compares, for every line of FILE,
// the front door with the two steps in both forms and prints differences.
//
// Output is one record per line, for bench/run.py:
//     corpus <symbols> <input bytes> <output bytes, alternate form>
//     mode <name> <median s> <min s> <max s>      one pass over the corpus
//     case <name> <median s per call> <input bytes> <output bytes>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvimer/demangle.hpp"
#include "tolvimer/internal/two_steps.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The module renders into a buffer of this many inline bytes.
constexpr std::size_t INLINE_OUTPUT_BYTES = 512;

// Keeps results alive so that the timed work cannot be optimised away.
volatile std::size_t observed = 0;

struct Corpus {
    std::string storage;
    std::vector<std::string_view> symbols;
    std::size_t bytes = 0;
};

Corpus read_lines(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "core_bench: cannot read %s\n", path);
        std::exit(2);
    }
    std::ostringstream content;
    content << in.rdbuf();
    Corpus corpus;
    corpus.storage = content.str();
    std::string_view rest = corpus.storage;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        corpus.symbols.push_back(line);
        corpus.bytes += line.size();
    }
    return corpus;
}

double seconds_of(const std::function<void()>& pass) {
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Recognises and renders one symbol in two steps; returns the output size
// (0 when it is not a symbol).
std::size_t demangle_one(std::string_view text, bool alternate_form) {
    const std::optional<tolvimer::DemangledSymbol> symbol = tolvimer::recognize_symbol(text);
    if (!symbol) return 0;
    tolvimer::GrowableBuffer<INLINE_OUTPUT_BYTES> out(alternate_form);
    (void)tolvimer::render_symbol(*symbol, out);
    return out.size();
}

// What the module runs: the front door. True when the text was recognised
// as a symbol (its rendering is then in `out`, error markers included).
bool demangle_like_module(std::string_view text, tolvimer::TextBuffer& out) {
    const tolvimer::DemangleStatus status = tolvimer::demangle(text, out).status;
    return status != tolvimer::DemangleStatus::not_a_symbol && status != tolvimer::DemangleStatus::out_of_memory &&
           status != tolvimer::DemangleStatus::internal_fault;
}

std::size_t demangle_one_pass(std::string_view text, bool alternate_form) {
    tolvimer::GrowableBuffer<INLINE_OUTPUT_BYTES> out(alternate_form);
    return demangle_like_module(text, out) ? out.size() : 0;
}

// Compares, for every line of `path`, the front door with the two steps
// in both forms; prints the lines that differ and returns their count.
int check_one_pass(const char* path);

std::size_t render_one(const tolvimer::DemangledSymbol& symbol, bool alternate_form) {
    tolvimer::GrowableBuffer<INLINE_OUTPUT_BYTES> out(alternate_form);
    (void)tolvimer::render_symbol(symbol, out);
    return out.size();
}

struct Mode {
    const char* name;
    std::function<void()> pass;
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: core_bench CORPUS [--repeats N] [--cases FILE] [--only MODE]\n");
        return 2;
    }
    int repeats = 15;
    const char* cases_path = nullptr;
    std::string only;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--repeats") == 0) {
            repeats = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--cases") == 0) {
            cases_path = argv[i + 1];
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else {
            std::fprintf(stderr, "core_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    if (std::strcmp(argv[1], "--check") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: core_bench --check FILE\n");
            return 2;
        }
        return check_one_pass(argv[2]) == 0 ? 0 : 1;
    }

    const Corpus corpus = read_lines(argv[1]);
    std::vector<tolvimer::DemangledSymbol> recognized;
    recognized.reserve(corpus.symbols.size());
    std::size_t output_bytes = 0;
    for (const std::string_view text : corpus.symbols) {
        if (const auto symbol = tolvimer::recognize_symbol(text)) {
            recognized.push_back(*symbol);
            output_bytes += render_one(*symbol, true);
        }
    }
    std::printf("corpus %zu %zu %zu\n", corpus.symbols.size(), corpus.bytes, output_bytes);
    if (recognized.size() != corpus.symbols.size()) {
        std::fprintf(stderr, "core_bench: %zu of %zu corpus lines are not recognised\n",
                     corpus.symbols.size() - recognized.size(), corpus.symbols.size());
    }

    std::vector<Mode> modes;
    modes.push_back({"recognize",
                     [&] {
                         std::size_t total = 0;
                         for (const std::string_view text : corpus.symbols) {
                             const auto symbol = tolvimer::recognize_symbol(text);
                             total += symbol ? symbol->trailing_text().size() + 1 : 0;
                         }
                         observed = total;
                     },
                     {}});
    for (const bool alternate : {true, false}) {
        modes.push_back({alternate ? "render_alternate" : "render_plain",
                         [&recognized, alternate] {
                             std::size_t total = 0;
                             for (const auto& symbol : recognized) total += render_one(symbol, alternate);
                             observed = total;
                         },
                         {}});
        modes.push_back({alternate ? "full_alternate" : "full_plain",
                         [&corpus, alternate] {
                             std::size_t total = 0;
                             for (const std::string_view text : corpus.symbols) {
                                 total += demangle_one(text, alternate);
                             }
                             observed = total;
                         },
                         {}});
        modes.push_back({alternate ? "one_pass_alternate" : "one_pass_plain",
                         [&corpus, alternate] {
                             std::size_t total = 0;
                             for (const std::string_view text : corpus.symbols) {
                                 total += demangle_one_pass(text, alternate);
                             }
                             observed = total;
                         },
                         {}});
    }

    if (!only.empty()) {
        modes.erase(std::remove_if(modes.begin(), modes.end(), [&](const Mode& m) { return only != m.name; }),
                    modes.end());
        if (modes.empty()) {
            std::fprintf(stderr, "core_bench: no mode named %s\n", only.c_str());
            return 2;
        }
        cases_path = nullptr;
    }
    for (Mode& mode : modes) mode.pass();  // warm-up
    for (int r = 0; r < repeats; ++r) {
        for (Mode& mode : modes) mode.times.push_back(seconds_of(mode.pass));
    }
    for (const Mode& mode : modes) {
        std::printf("mode %s %.9f %.9f %.9f\n", mode.name, median(mode.times),
                    *std::min_element(mode.times.begin(), mode.times.end()),
                    *std::max_element(mode.times.begin(), mode.times.end()));
    }

    if (cases_path != nullptr) {
        const Corpus cases = read_lines(cases_path);
        for (const std::string_view line : cases.symbols) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            const std::string name(line.substr(0, tab));
            const std::string_view text = line.substr(tab + 1);
            const std::size_t out = demangle_one_pass(text, true);
            // Enough calls per timing for about 20 ms.
            std::size_t calls = 1;
            while (seconds_of([&] {
                       for (std::size_t i = 0; i < calls; ++i) observed = demangle_one_pass(text, true);
                   }) < 0.02 &&
                   calls < (std::size_t{1} << 30)) {
                calls *= 2;
            }
            std::vector<double> per_call;
            for (int r = 0; r < std::min(repeats, 7); ++r) {
                per_call.push_back(seconds_of([&] {
                                       for (std::size_t i = 0; i < calls; ++i) {
                                           observed = demangle_one_pass(text, true);
                                       }
                                   }) /
                                   static_cast<double>(calls));
            }
            std::printf("case %s %.12f %zu %zu\n", name.c_str(), median(per_call), text.size(), out);
        }
    }
    return 0;
}

namespace {

// The two steps' answer: "-" when the text is not a symbol, else the output.
std::string two_steps(std::string_view text, bool alternate_form) {
    const std::optional<tolvimer::DemangledSymbol> symbol = tolvimer::recognize_symbol(text);
    if (!symbol) return "-";
    tolvimer::GrowableBuffer<64> out(alternate_form);
    if (tolvimer::render_symbol(*symbol, out) != tolvimer::RenderStatus::complete) return "!";
    return "+" + std::string(out.view());
}

std::string module_way(std::string_view text, bool alternate_form) {
    tolvimer::GrowableBuffer<64> out(alternate_form);
    if (!demangle_like_module(text, out)) return "-";
    return "+" + std::string(out.view());
}

int check_one_pass(const char* path) {
    const Corpus lines = read_lines(path);
    int differences = 0;
    for (const std::string_view text : lines.symbols) {
        for (const bool alternate : {true, false}) {
            if (two_steps(text, alternate) != module_way(text, alternate)) {
                ++differences;
                std::printf("differs (%s form): %.*s\n", alternate ? "alternate" : "plain",
                            static_cast<int>(text.size()), text.data());
            }
        }
    }
    std::printf("%zu lines checked, %d differences\n", lines.symbols.size(), differences);
    return differences;
}

}  // namespace
