// Batch driver of tools/compare_cores.py: runs one build of the core over a
// file of symbols and prints one record per input line, so that two builds
// (an old revision and the current sources) can be compared line by line.
// It uses only the public interface that every revision of the core shares:
// recognize_symbol, render_symbol, demangle_in_one_pass and GrowableBuffer.
//
//     core_batch [--full] [--start K] [--timeout SECONDS] INPUT
//
// INPUT holds one symbol per line, as raw bytes (only '\n' separates them);
// the first K lines are skipped. Records go to standard output, one per
// input line, in input order:
//
//   digest mode (default), one text line:
//     <line> <recognized 0|1> <alternate> <plain> <one-pass alternate>
//     <one-pass plain> <render ns> <one-pass ns>
//   where <alternate> and <plain> are <length>:<hash, 32 hex digits>:<markers>
//   (markers: I, R, S for the invalid-syntax, recursion-limit and size-limit
//   markers found in the output, "-" for none; "x:x:x" when not recognised),
//   a one-pass field is <result n|r|u><agrees 0|1> (whether
//   demangle_in_one_pass gave the outcome of recognize_symbol + render_symbol
//   and the same bytes), <render ns> is the time of recognize_symbol and the
//   two render_symbol calls, <one-pass ns> that of the two one-pass calls.
//
//   full mode (--full): a header line
//     <line> <recognized> <alternate length> <plain length> <one-pass alternate> <one-pass plain>
//   then the alternate output, the plain output (raw bytes) and "\n".
//
// A render_symbol that does not complete is shown as the output "!<status>"
// with the marker "!". When one input takes longer than the timeout (default
// 60 s), the driver prints "T <line>" and exits with status 3; the caller
// restarts it after that line.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvimer/demangle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex output_mutex;
std::atomic<std::int64_t> current_line{-1};
std::atomic<std::int64_t> current_start_ns{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Two independent 64-bit hashes over 8-byte words, with the length mixed in.
struct Digest {
    std::uint64_t a, b;
};

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

Digest digest(std::string_view s) {
    std::uint64_t a = 0xcbf29ce484222325ULL ^ s.size();
    std::uint64_t b = 0x9e3779b97f4a7c15ULL + s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        a = (a ^ w) * 0x100000001b3ULL;
        const std::uint64_t t = b + w * 0x87c37b91114253d5ULL;
        b = (t << 31 | t >> 33) * 0x4cf5ad432745937fULL;
    }
    std::uint64_t w = 0;
    if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
    a = (a ^ w ^ 0xffULL << 56) * 0x100000001b3ULL;
    b = (b ^ w) * 0x4cf5ad432745937fULL;
    return Digest{mix(a), mix(b ^ a)};
}

std::string markers(std::string_view s) {
    std::string m;
    if (s.size() > 0 && s[0] == '!') return "!";
    if (s.find(tolvimer::INVALID_SYNTAX_MARKER) != std::string_view::npos) m += 'I';
    if (s.find(tolvimer::RECURSION_LIMIT_MARKER) != std::string_view::npos) m += 'R';
    if (s.find(tolvimer::SIZE_LIMIT_MARKER) != std::string_view::npos) m += 'S';
    return m.empty() ? "-" : m;
}

template <typename Buffer>
std::string_view render_into(const tolvimer::DemangledSymbol& symbol, Buffer& out, std::string& failure) {
    out.clear();
    const tolvimer::RenderStatus status = tolvimer::render_symbol(symbol, out);
    if (status == tolvimer::RenderStatus::complete) return out.view();
    failure = "!" + std::to_string(static_cast<int>(status));
    return failure;
}

// The one-pass call for one form: its result letter and whether it agrees
// with the two-call outcome (`expected` null when not recognised).
template <typename Buffer>
std::string one_pass(std::string_view text, Buffer& out, const std::string_view* expected) {
    out.clear();
    const tolvimer::OnePassResult result = tolvimer::demangle_in_one_pass(text, out);
    char letter = '?';
    bool agrees = false;
    switch (result) {
        case tolvimer::OnePassResult::not_a_symbol:
            letter = 'n';
            agrees = expected == nullptr;
            break;
        case tolvimer::OnePassResult::rendered:
            letter = 'r';
            agrees = expected != nullptr && *expected == out.view();
            break;
        case tolvimer::OnePassResult::undecided:
            letter = 'u';
            agrees = false;
            break;
    }
    return std::string(1, letter) + (agrees ? '1' : '0');
}

void put(const std::string& s) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fwrite(s.data(), 1, s.size(), stdout);
}

void watchdog(std::int64_t timeout_ns) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::int64_t line = current_line.load();
        const std::int64_t start = current_start_ns.load();
        if (line >= 0 && now_ns() - start > timeout_ns && current_line.load() == line) {
            std::lock_guard<std::mutex> lock(output_mutex);
            std::fflush(stdout);
            std::fprintf(stdout, "T %" PRId64 "\n", line);
            std::fflush(stdout);
            std::_Exit(3);
        }
    }
}

std::string format_digest(std::string_view s) {
    const Digest d = digest(s);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%zu:%016" PRIx64 "%016" PRIx64 ":", s.size(), d.a, d.b);
    return buffer + markers(s);
}

}  // namespace

int main(int argc, char** argv) {
    bool full = false;
    std::int64_t start = 0;
    double timeout = 60.0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full") {
            full = true;
        } else if (arg == "--start" && i + 1 < argc) {
            start = std::strtoll(argv[++i], nullptr, 10);
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::strtod(argv[++i], nullptr);
        } else if (path == nullptr) {
            path = argv[i];
        } else {
            std::fprintf(stderr, "usage: core_batch [--full] [--start K] [--timeout SECONDS] INPUT\n");
            return 2;
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: core_batch [--full] [--start K] [--timeout SECONDS] INPUT\n");
        return 2;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        return 2;
    }
    std::string data;
    {
        char chunk[1 << 16];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.append(chunk, n);
        std::fclose(file);
    }
    static char stdout_buffer[1 << 16];
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    std::thread(watchdog, static_cast<std::int64_t>(timeout * 1e9)).detach();

    tolvimer::GrowableBuffer<4096> alternate(true), plain(false);
    tolvimer::GrowableBuffer<4096> one_alternate(true), one_plain(false);
    std::string alt_failure, plain_failure;

    std::size_t pos = 0;
    for (std::int64_t line = 0; pos < data.size(); ++line) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        const std::string_view text(data.data() + pos, end - pos);
        pos = end + 1;
        if (line < start) continue;

        current_start_ns.store(now_ns());
        current_line.store(line);
        const std::int64_t t0 = now_ns();
        const std::optional<tolvimer::DemangledSymbol> symbol = tolvimer::recognize_symbol(text);
        std::string_view alt_out, plain_out;
        if (symbol) {
            alt_out = render_into(*symbol, alternate, alt_failure);
            plain_out = render_into(*symbol, plain, plain_failure);
        }
        const std::int64_t t1 = now_ns();
        const std::string op_alt = one_pass(text, one_alternate, symbol ? &alt_out : nullptr);
        const std::string op_plain = one_pass(text, one_plain, symbol ? &plain_out : nullptr);
        const std::int64_t t2 = now_ns();
        current_line.store(-1);

        std::string record = std::to_string(line) + (symbol ? " 1 " : " 0 ");
        if (full) {
            record += std::to_string(alt_out.size()) + " " + std::to_string(plain_out.size()) + " " + op_alt + " " +
                      op_plain + "\n";
            std::lock_guard<std::mutex> lock(output_mutex);
            std::fwrite(record.data(), 1, record.size(), stdout);
            std::fwrite(alt_out.data(), 1, alt_out.size(), stdout);
            std::fwrite(plain_out.data(), 1, plain_out.size(), stdout);
            std::fputc('\n', stdout);
            continue;
        }
        if (symbol) {
            record += format_digest(alt_out) + " " + format_digest(plain_out);
        } else {
            record += "x:x:x x:x:x";
        }
        record += " " + op_alt + " " + op_plain + " " + std::to_string(t1 - t0) + " " + std::to_string(t2 - t1) + "\n";
        put(record);
    }
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        std::fflush(stdout);
    }
    return 0;
}
