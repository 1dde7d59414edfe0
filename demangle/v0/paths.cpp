// v0 paths, generic arguments and lifetimes.
//
// <path> = "C" [<disambiguator>] <identifier>                crate root
//        | "N" <namespace> <path> [<disambiguator>] <identifier>
//        | "M" [<disambiguator>] <impl-path> <type>         inherent impl
//        | "X" [<disambiguator>] <impl-path> <type> <path>  trait impl
//        | "Y" <type> <path>                                <type as trait>
//        | "I" <path> {<generic-arg>} "E"                   instantiation
//        | "B" <base-62-number>                             back-reference
#include "lib/fast_paths.hpp"
#include "lib/portability.hpp"
#include "v0/grammar.hpp"

namespace tolvimer::v0 {
namespace {

// ---------------------------------------------------------------------------
// Crate roots: "C" [<disambiguator>] <identifier>
//
// Most names refer to a few crates many times over, through back-references
// and detached implementation paths, and each time the crate's disambiguator
// (a 64-bit hash, eleven base-62 digits) would be read again. A pass keeps
// the last crate roots it read, by position, in the renderer's slots: a
// crate root is a function of the text at its position alone.

// The slot of the crate root that starts at the cursor: it holds that crate
// root if its position is the cursor's.
TOLVIMER_ALWAYS_INLINE V0CrateRoot& crate_root_slot(V0Renderer& r) {
    return r.crate_roots()[r.cursor().position % CRATE_ROOT_SLOTS];
}

// Writes what render_crate_root writes for `root` (its name, and in the
// plain form its bracketed disambiguator) straight into the window, counting
// `read_steps` besides the steps of the writes, when the budget has the
// steps and the window the room (see V0Renderer's window writes); otherwise
// counts and writes nothing and returns false.
TOLVIMER_ALWAYS_INLINE bool write_crate_root_within_window(V0Renderer& r, const V0CrateRoot& root,
                                                           std::int64_t read_steps) {
    if (root.name_punycode) return false;
    const std::string_view name(root.name_data, root.name_size);
    // The name, and for the plain form "[", the digits and "]".
    if (root.disambiguator_chars != 0 && r.renders_plain_form()) {
        return r.write_crate_within_window(read_steps + 4, name, root.bracketed_hex());
    }
    return r.write_name_within_window(read_steps + 1, name);
}

// The general path: reads the crate root at the cursor (after its `C`) and
// writes it.
TOLVIMER_NOINLINE bool render_crate_root(V0Renderer& r) {
    V0Cursor& c = r.cursor();
    V0CrateRoot unkept;
    // Fast path of reading the crate root again, the same output and the same
    // counted steps: one read before in this pass is taken from its slot.
    V0CrateRoot& root = fast::crate_root_cache ? crate_root_slot(r) : unkept;
    if (fast::crate_root_cache && root.position == c.position) {
        TOLVIMER_TRY(r.spend_on_run(root.disambiguator_chars));
        TOLVIMER_TRY(r.spend(1));
        c.position = root.end;
    } else {
        const std::size_t start = c.position;
        std::uint64_t disambiguator = 0;
        bool short_number = false;
        if constexpr (fast::short_disambiguator) {
            // Fast path of read_tagged_base62, the same value and the same
            // counted steps: most disambiguators are short enough to need no
            // check of overflow. Fast path within it: the value is formed
            // only for the plain form, the one that shows it.
            if (fast::skipped_disambiguator && !r.renders_plain_form()) {
                short_number = c.skip_tagged_base62('s');
            } else {
                short_number = c.read_short_tagged_base62('s', disambiguator);
            }
        }
        if (short_number) {
            TOLVIMER_TRY(r.spend_on_run(c.position - start));
        } else {
            V0Read<std::uint64_t> number;
            TOLVIMER_TRY(r.read_tagged_base62('s', number));
            if (!number.ok()) return r.record_error(number.error());
            disambiguator = number.value();
        }
        const std::size_t disambiguator_chars = c.position - start;
        V0Read<V0Identifier> id;
        TOLVIMER_TRY(r.read_identifier(id));
        if (!id.ok()) return r.record_error(id.error());
        root.position = start;
        root.end = c.position;
        root.disambiguator_chars = disambiguator_chars;
        root.name_data = id.value().chars.data();
        root.name_size = id.value().chars.size();
        root.name_punycode = id.value().punycode;
        if (disambiguator_chars != 0 && r.renders_plain_form()) {
            root.bracketed_start = static_cast<std::uint8_t>(format_bracketed_hex(disambiguator, root.bracketed));
        }
    }
    if (!r.writing()) return true;
    // Fast path of the writes below, the same bytes and the same steps.
    if (write_crate_root_within_window(r, root, 0)) return true;
    TOLVIMER_TRY(r.write_identifier(root.name()));
    // The plain form shows the disambiguator, made when the root was read.
    if (root.disambiguator_chars == 0 || !r.renders_plain_form()) return true;
    return r.write_bracketed_hex(root.bracketed_hex());
}

// Fast path of render_crate_root for a crate root found in its slot, the
// same output and the same counted steps: a plain name, the steps of reading
// and writing it left in the budget and room for it in the window. Counts
// the steps, writes what render_crate_root would and moves past it;
// otherwise does nothing and returns false.
TOLVIMER_ALWAYS_INLINE bool reuse_crate_root(V0Renderer& r) {
    if constexpr (!fast::crate_root_cache) return false;
    const V0CrateRoot& root = crate_root_slot(r);
    V0Cursor& c = r.cursor();
    if (root.position != c.position || root.name_punycode) return false;
    // The disambiguator's run and the identifier read, then the writes.
    const auto read_steps = static_cast<std::int64_t>(root.disambiguator_chars / RUN_BYTES_PER_STEP) + 1;
    if (r.writing()) {
        if (!write_crate_root_within_window(r, root, read_steps)) return false;
    } else if (!r.spend_within_budget(read_steps)) {
        return false;
    }
    c.position = root.end;
    return true;
}

// ---------------------------------------------------------------------------
// Nested names

std::string_view special_namespace_name(const char& ns) {
    switch (ns) {
        case 'C': return "closure";
        case 'S': return "shim";
        default: return std::string_view(&ns, 1);
    }
}

// [<disambiguator>] <identifier> of a nested component, after its parent.
TOLVIMER_NOINLINE bool render_nested_name(V0Renderer& r, char namespace_tag) {
    const bool special = namespace_tag >= 'A' && namespace_tag <= 'Z';
    V0Read<std::uint64_t> disambiguator;
    TOLVIMER_TRY(r.read_tagged_base62('s', disambiguator));
    if (!disambiguator.ok()) return r.record_error(disambiguator.error());
    V0Read<V0Identifier> id;
    TOLVIMER_TRY(r.read_identifier(id));
    if (!id.ok()) return r.record_error(id.error());
    if (!r.writing()) return true;

    if (!special) {
        if (id.value().empty()) return true;
        TOLVIMER_TRY(r.write("::"));
        return r.write_identifier(id.value());
    }
    TOLVIMER_TRY(r.write("::{"));
    TOLVIMER_TRY(r.write(special_namespace_name(namespace_tag)));
    if (!id.value().empty()) {
        TOLVIMER_TRY(r.write(":"));
        TOLVIMER_TRY(r.write_identifier(id.value()));
    }
    TOLVIMER_TRY(r.write("#"));
    TOLVIMER_TRY(r.write_decimal(disambiguator.value()));
    return r.write("}");
}

// Fast path of render_nested_name, the same output and the same counted
// steps: the common shape of a nested component, an ordinary namespace, no
// disambiguator (read as nothing, no step), and a plain identifier whose
// length has one or two digits (one step to read it, and when writing one
// for "::" and one for the name). Reads (and writes) it as
// render_nested_name would and returns true; or returns false, having read,
// counted and written nothing, for render_nested_name to take it.
[[maybe_unused]] TOLVIMER_ALWAYS_INLINE bool render_plain_nested_name(V0Renderer& r, char namespace_tag) {
    constexpr std::int64_t READ_STEPS = 1;   // the identifier
    constexpr std::int64_t WRITE_STEPS = 2;  // "::" and the identifier
    if (namespace_tag < 'a') return false;
    V0Cursor& c = r.cursor();
    std::string_view name;
    const std::size_t taken = read_short_identifier(c.text.data() + c.position, c.text.data() + c.text.size(), name);
    if (taken == 0) return false;
    if (r.writing()) {
        if (!r.write_name_within_window(READ_STEPS + WRITE_STEPS, "::", name)) return false;
    } else if (!r.spend_within_budget(READ_STEPS)) {  // nothing is written
        return false;
    }
    c.position += taken;
    return true;
}

bool is_namespace_tag(char tag) {
    return (tag >= 'A' && tag <= 'Z') || (tag >= 'a' && tag <= 'z');
}

// "M" [<disambiguator>] <impl-path> <type>
// "X" [<disambiguator>] <impl-path> <type> <path>
bool render_impl_path(V0Renderer& r, bool trait_impl) {
    if (r.peek() == 's') {
        V0Read<std::uint64_t> disambiguator;
        TOLVIMER_TRY(r.read_tagged_base62('s', disambiguator));
        if (!disambiguator.ok()) return r.record_error(disambiguator.error());
    }
    // The implementation's own path is checked but never shown.
    if (r.writing()) {
        TOLVIMER_TRY(r.detached([&] { return render_path_node(r, false); }));
    } else {
        TOLVIMER_TRY(render_path_node(r, false));
    }

    TOLVIMER_TRY(r.write("<"));
    TOLVIMER_TRY(render_type(r));
    if (trait_impl) {
        TOLVIMER_TRY(r.write(" as "));
        TOLVIMER_TRY(render_path(r, false));
    }
    return r.write(">");
}

// "Y" <type> <path>
bool render_qualified_trait_path(V0Renderer& r) {
    TOLVIMER_TRY(r.write("<"));
    TOLVIMER_TRY(render_type(r));
    TOLVIMER_TRY(r.write(" as "));
    TOLVIMER_TRY(render_path(r, false));
    return r.write(">");
}

// {<generic-arg>} "E", separated by ", ": render_generic_args in the frame
// of its caller, render_path_node for an instantiation (most are paths).
TOLVIMER_ALWAYS_INLINE bool render_generic_args_inline(V0Renderer& r) {
    for (bool first = true; !r.has_error(); first = false) {
        if (r.cursor().take_if('E')) break;
        if (!first) TOLVIMER_TRY(r.write(", "));
        TOLVIMER_TRY(render_generic_arg(r));
    }
    return true;
}

// "I" <path> {<generic-arg>} "E"
bool render_instantiation(V0Renderer& r, bool value_position) {
    TOLVIMER_TRY(render_path_node(r, value_position));
    if (value_position) TOLVIMER_TRY(r.write("::"));
    TOLVIMER_TRY(r.write("<"));
    TOLVIMER_TRY(render_generic_args_inline(r));
    return r.write(">");
}

// "B" <base-62-number>: the path at the target, in the same position.
// Inline: most nested runs end in a back-reference to a path, and a frame of
// its own for the jump costs more than the few words it adds to the frame of
// render_path_node (tests/core/test_deep_nesting.py measures the deepest
// stacks).
TOLVIMER_ALWAYS_INLINE bool follow_path_backref(V0Renderer& r, bool value_position) {
    return r.follow_backref(1, [&] { return render_path_node(r, value_position); });
}

}  // namespace

// One path node, from its tag on.
//
// "N" <namespace> <path> [<disambiguator>] <identifier>
//
// The parent of a nested path comes before its name, and is itself most
// often a nested path: `NvNtCs_4core3fmt5write` is `core`, then `fmt`, then
// `write`. Such a run is read in a loop rather than by recursion: the tags
// and namespaces come first, in pairs, down to the innermost parent, which is
// rendered; then the names follow in the text from the innermost one out, and
// each is rendered with the namespace that its pair holds. Each nested path
// of the run opens a level and counts as a node, as any other path does. An
// error ends the run where it is met; every name still pending then shows as
// "::?", as it would after a parent that failed.
bool render_path_node(V0Renderer& r, bool value_position) noexcept {
    std::uint32_t pending_names = 0;  // nested paths read whose names follow
    V0Cursor& c = r.cursor();
    const std::size_t first_namespace = c.position + 1;
    // The tags of the run, each a node that counts a step and opens a level,
    // read with the position and the level in locals that go back into the
    // cursor when the run ends. A text that ends before a tag, or a
    // malformed namespace, leaves the tag 0, which no path has.
    char tag = 0;
    bool too_deep = false;
    {
        const char* const text = c.text.data();
        const std::size_t size = c.text.size();
        std::size_t position = c.position;
        std::uint32_t nesting = c.nesting;
        for (;;) {
            TOLVIMER_TRY(r.spend(1));
            if (++nesting > MAX_NESTING) {
                too_deep = true;
                break;
            }
            tag = position != size ? text[position++] : '\0';
            if (tag != 'N') break;
            if (position == size || !is_namespace_tag(text[position++])) {
                tag = '\0';
                break;
            }
            ++pending_names;
        }
        c.position = position;
        c.nesting = nesting;
    }
    if (too_deep) {
        TOLVIMER_TRY(r.record_error(V0Error::RecursionLimit));
    } else {
        switch (tag) {
            case 'C':
                if (!reuse_crate_root(r)) TOLVIMER_TRY(render_crate_root(r));
                break;
            case 'M': TOLVIMER_TRY(render_impl_path(r, false)); break;
            case 'X': TOLVIMER_TRY(render_impl_path(r, true)); break;
            case 'Y': TOLVIMER_TRY(render_qualified_trait_path(r)); break;
            case 'I': TOLVIMER_TRY(render_instantiation(r, value_position)); break;
            case 'B': TOLVIMER_TRY(follow_path_backref(r, value_position)); break;
            default: TOLVIMER_TRY(r.record_error(V0Error::InvalidSyntax)); break;
        }
        if (!r.has_error()) c.leave_level();
    }
    // The names of the run, innermost first; the namespace of the k-th
    // nested path read stands 2 * k characters after the first one.
    while (pending_names != 0 && !r.has_error()) {
        --pending_names;
        char namespace_tag = r.cursor().text[first_namespace + 2 * std::size_t{pending_names}];
        if constexpr (fast::nested_run) {
            // A plain name is read without an error: the next one follows at once.
            while (render_plain_nested_name(r, namespace_tag)) {
                r.cursor().leave_level();
                if (pending_names == 0) return true;
                --pending_names;
                namespace_tag = r.cursor().text[first_namespace + 2 * std::size_t{pending_names}];
            }
        }
        TOLVIMER_TRY(render_nested_name(r, namespace_tag));
        if (!r.has_error()) r.cursor().leave_level();
    }
    // After an error, every name still pending shows as "::?".
    for (; pending_names != 0; --pending_names) {
        TOLVIMER_TRY(r.write("::"));
        TOLVIMER_TRY(r.write_placeholder());
    }
    return true;
}

// <path>
bool render_path(V0Renderer& r, bool value_position) noexcept {
    if (r.has_error()) return r.write_placeholder();
    return render_path_node(r, value_position);
}

// {<generic-arg>} "E", separated by ", " (for the other callers)
bool render_generic_args(V0Renderer& r) noexcept {
    return render_generic_args_inline(r);
}

// <generic-arg> = "L" <base-62-number> | "K" <const> | <type>
bool render_generic_arg(V0Renderer& r) noexcept {
    TOLVIMER_TRY(r.spend(1));
    if (r.take_if('L')) {
        V0Read<std::uint64_t> index;
        TOLVIMER_TRY(r.read_base62(index));
        if (!index.ok()) return r.record_error(index.error());
        return render_lifetime(r, index.value());
    }
    if (r.take_if('K')) return render_constant(r, true);
    return render_type(r);
}

// A lifetime by index: 0 is '_, k names the k-th innermost bound lifetime,
// lettered 'a to 'z by binding depth and '_26, '_27, ... beyond.
bool render_lifetime(V0Renderer& r, std::uint64_t index) noexcept {
    if (!r.writing()) return true;
    TOLVIMER_TRY(r.write("'"));
    if (index == 0) return r.write("_");
    if (index > r.bound_lifetimes) return r.record_error(V0Error::InvalidSyntax);
    const std::uint64_t depth = r.bound_lifetimes - index;
    if (depth < 26) return r.write_char(static_cast<char32_t>('a' + depth));
    TOLVIMER_TRY(r.write("_"));
    return r.write_decimal(depth);
}

}  // namespace tolvimer::v0
