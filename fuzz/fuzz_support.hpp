// Helpers shared by the fuzz targets: checks that abort with a message, sinks
// that see every piece the renderers write, and a strict UTF-8 validator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tolvimer/demangle.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
    } while (false)

// A sink with an empty window, so that every non-empty piece reaches
// `overflow`. It keeps the text and where each piece ends, and accepts pieces
// while the bytes accepted stay within `accept_limit`; the first piece that
// would go beyond is refused. Once it has refused, any further piece is a
// fault of the writer.
class RecordingSink final : public tolvimer::OutputSink {
public:
    explicit RecordingSink(bool alternate_form, std::size_t accept_limit = SIZE_MAX) noexcept
        : OutputSink(alternate_form), accept_limit_(accept_limit) {}

    // ends()[i]: bytes written up to and including piece i.
    const std::vector<std::size_t>& ends() const noexcept { return ends_; }
    const std::string& text() const noexcept { return text_; }
    bool refused() const noexcept { return refused_; }
    std::size_t size() const noexcept { return text_.size(); }

private:
    bool overflow(std::string_view piece) noexcept override {
        FUZZ_CHECK(!piece.empty());
        if (refused_) fail(__FILE__, __LINE__, "a piece was written after the sink refused one");
        if (piece.size() > accept_limit_ - text_.size()) {
            refused_ = true;
            return false;
        }
        text_.append(piece);
        ends_.push_back(text_.size());
        return true;
    }

    std::size_t accept_limit_;
    std::vector<std::size_t> ends_;
    std::string text_;
    bool refused_ = false;
};

// A sink that expects to receive the leading pieces of a known output, piece
// by piece, and refuses the first piece that would take it past `budget`
// bytes. Checks every piece as it comes, without keeping it.
class PrefixCheckingSink final : public tolvimer::OutputSink {
public:
    PrefixCheckingSink(bool alternate_form, std::size_t budget, std::string_view full,
                       const std::vector<std::size_t>& ends) noexcept
        : OutputSink(alternate_form), budget_(budget), full_(full), ends_(ends) {}

    bool refused() const noexcept { return refused_; }
    std::size_t pieces() const noexcept { return count_; }

private:
    bool overflow(std::string_view piece) noexcept override {
        FUZZ_CHECK(!piece.empty());
        if (refused_) fail(__FILE__, __LINE__, "a piece was written after the sink refused one");
        if (piece.size() > budget_ - used_) {
            refused_ = true;
            return false;
        }
        FUZZ_CHECK(count_ < ends_.size());
        FUZZ_CHECK(used_ + piece.size() == ends_[count_]);
        FUZZ_CHECK(full_.substr(used_, piece.size()) == piece);
        used_ += piece.size();
        ++count_;
        return true;
    }

    std::size_t budget_;
    std::string_view full_;
    const std::vector<std::size_t>& ends_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    bool refused_ = false;
};

// A text buffer over a fixed array of `capacity` bytes, as a caller's array
// would be: it refuses every piece that does not fit.
class FixedBuffer final : public tolvimer::TextBuffer {
public:
    FixedBuffer(bool alternate_form, std::size_t capacity)
        : TextBuffer(alternate_form), storage_(capacity == 0 ? 1 : capacity) {
        begin_ = next_ = storage_.data();
        limit_ = storage_.data() + capacity;
    }

private:
    bool overflow(std::string_view piece) noexcept override {
        FUZZ_CHECK(!piece.empty());
        return false;
    }

    std::vector<char> storage_;
};

// True when `s` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            cp = b & 0x07u;
        } else {
            return false;
        }
        if (s.size() - i - 1 < n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        i += n + 1;
    }
    return true;
}

// Whether `view` lies within `outer` (both non-null or empty).
inline bool is_within(std::string_view view, std::string_view outer) noexcept {
    if (view.empty()) return true;
    return view.data() >= outer.data() && view.data() + view.size() <= outer.data() + outer.size();
}

}  // namespace fuzz
