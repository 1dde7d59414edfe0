// v0 types.
//
// <type> = ["w"] <basic-type>                    a lower-case letter
//        | ["w"] "A" <type> <const>              [T; N]
//        | ["w"] "S" <type>                      [T]
//        | ["w"] "T" {<type>} "E"                (T, U)
//        | ["w"] "R" ["L" <base-62>] <type>      &'a T
//        | ["w"] "Q" ["L" <base-62>] <type>      &'a mut T
//        | ["w"] "P" <type>                      *const T
//        | ["w"] "O" <type>                      *mut T
//        | ["w"] "F" <binder> <fn-sig>           fn pointer
//        | ["w"] "D" <binder> {<bound>} "E" "L" <base-62>   dyn Trait
//        | ["w"] "W" <type> <pattern>            pattern type
//        | ["w"] "B" <base-62-number>            back-reference
//        | ["w"] <path>                          named type
#include "v0/grammar.hpp"

namespace tolvimer::v0 {
namespace {

// {<type>} "E", separated by ", "; counts the elements rendered.
bool render_tuple_elements(V0Renderer& r, std::uint64_t& count) {
    count = 0;
    while (!r.has_error()) {
        if (r.cursor().take_if('E')) break;
        if (count != 0) TOLVIMER_TRY(r.write(", "));
        TOLVIMER_TRY(render_type(r));
        ++count;
    }
    return true;
}

// <binder> = ["G" <base-62-number>], then `inner` with the lifetimes bound.
template <typename Inner>
bool render_binder(V0Renderer& r, Inner&& inner) {
    if (r.has_error()) return r.write_placeholder();
    V0Read<std::uint64_t> count;
    TOLVIMER_TRY(r.read_tagged_base62('G', count));
    if (!count.ok()) return r.record_error(V0Error::InvalidSyntax);
    if (!r.writing() || count.value() == 0) return inner();

    TOLVIMER_TRY(r.write("for<"));
    for (std::uint64_t i = 0; i < count.value(); ++i) {
        if (i != 0) TOLVIMER_TRY(r.write(", "));
        ++r.bound_lifetimes;
        TOLVIMER_TRY(render_lifetime(r, 1));
    }
    TOLVIMER_TRY(r.write("> "));
    TOLVIMER_TRY(inner());
    r.bound_lifetimes -= static_cast<std::uint32_t>(count.value());
    return true;
}

// Writes a calling-convention name with every `_` shown as "-".
bool write_abi(V0Renderer& r, std::string_view abi) {
    for (;;) {
        const std::size_t underscore = abi.find('_');
        const std::string_view part = abi.substr(0, underscore);
        if (!part.empty()) TOLVIMER_TRY(r.write(part));
        if (underscore == std::string_view::npos) return true;
        TOLVIMER_TRY(r.write("-"));
        abi.remove_prefix(underscore + 1);
    }
}

// <fn-sig> = ["U"] ["K" <abi>] {<type>} "E" <type>   (return type `u` is not shown)
bool render_fn_signature(V0Renderer& r) {
    V0Cursor& c = r.cursor();
    const bool is_unsafe = c.take_if('U');
    std::string_view abi;
    if (c.take_if('K')) {
        if (c.take_if('C')) {
            abi = "C";
        } else {
            V0Read<V0Identifier> id;
            TOLVIMER_TRY(r.read_identifier(id));
            if (!id.ok()) return r.record_error(id.error());
            if (id.value().punycode || id.value().empty()) return r.record_error(V0Error::InvalidSyntax);
            abi = id.value().chars;
        }
    }
    if (is_unsafe) TOLVIMER_TRY(r.write("unsafe "));
    if (!abi.empty() && r.writing()) {
        TOLVIMER_TRY(r.write("extern \""));
        TOLVIMER_TRY(write_abi(r, abi));
        TOLVIMER_TRY(r.write("\" "));
    }
    TOLVIMER_TRY(r.write("fn("));
    for (bool first = true; !r.has_error(); first = false) {
        if (r.cursor().take_if('E')) break;
        if (!first) TOLVIMER_TRY(r.write(", "));
        TOLVIMER_TRY(render_type(r));
    }
    TOLVIMER_TRY(r.write(")"));
    if (r.take_if('u')) return true;
    TOLVIMER_TRY(r.write(" -> "));
    return render_type(r);
}

bool render_trait_path(V0Renderer& r, bool& generics_open);

TOLVIMER_NOINLINE bool follow_trait_backref(V0Renderer& r, bool& generics_open) {
    return r.follow_backref(0, [&] { return render_trait_path(r, generics_open); });
}

// <trait-path> = "I" <path> {<generic-arg>} "E" | "B" <base-62-number> | <path>
// Sets `generics_open` when it wrote a "<" that the bound still has to close.
bool render_trait_path_node(V0Renderer& r, bool& generics_open) {
    if (r.take_if('I')) {
        TOLVIMER_TRY(render_path(r, false));
        TOLVIMER_TRY(r.write("<"));
        TOLVIMER_TRY(render_generic_args(r));
        generics_open = true;
        return true;
    }
    if (r.take_if('B')) return follow_trait_backref(r, generics_open);
    return render_path(r, false);
}

// Not remembered by itself: the type that holds the bound is, and chains of
// trait back-references are resolved as they are followed.
bool render_trait_path(V0Renderer& r, bool& generics_open) {
    generics_open = false;
    return render_trait_path_node(r, generics_open);
}

// {"p" <identifier> (<type> | "K" <const>)}, the `p` of the first one read;
// closes the generic arguments of the bound.
TOLVIMER_NOINLINE bool render_bindings(V0Renderer& r, bool generics_open) {
    TOLVIMER_TRY(r.write(generics_open ? ", " : "<"));
    for (;;) {
        V0Read<V0Identifier> name;
        TOLVIMER_TRY(r.read_identifier(name));
        if (!name.ok()) return r.record_error(name.error());
        TOLVIMER_TRY(r.write_identifier(name.value()));
        TOLVIMER_TRY(r.write(" = "));
        if (r.cursor().take_if('K')) {
            TOLVIMER_TRY(render_constant(r, true));
        } else {
            TOLVIMER_TRY(render_type(r));
        }
        if (r.has_error() || !r.cursor().take_if('p')) return r.write(">");
        TOLVIMER_TRY(r.write(", "));
    }
}

// <trait-bound> = <trait-path> {"p" <identifier> (<type> | "K" <const>)}
bool render_trait_bound(V0Renderer& r) {
    bool open = false;
    TOLVIMER_TRY(render_trait_path(r, open));
    if (r.take_if('p')) return render_bindings(r, open);
    return open ? r.write(">") : true;
}

// <binder> {<trait-bound>} "E", separated by " + "
bool render_trait_object(V0Renderer& r) {
    return render_binder(r, [&] {
        for (bool first = true; !r.has_error(); first = false) {
            if (r.cursor().take_if('E')) break;
            if (!first) TOLVIMER_TRY(r.write(" + "));
            TOLVIMER_TRY(render_trait_bound(r));
        }
        return true;
    });
}

// "L" <base-62-number> after the bounds of a trait object.
TOLVIMER_NOINLINE bool render_dyn_lifetime(V0Renderer& r) {
    if (!r.take_if('L')) return r.record_error(V0Error::InvalidSyntax);
    V0Read<std::uint64_t> index;
    TOLVIMER_TRY(r.read_base62(index));
    if (!index.ok()) return r.record_error(index.error());
    if (index.value() == 0) return true;
    TOLVIMER_TRY(r.write(" + "));
    return render_lifetime(r, index.value());
}

// "D" <binder> {<trait-bound>} "E" "L" <base-62-number>
bool render_dyn(V0Renderer& r) {
    TOLVIMER_TRY(r.write("dyn "));
    TOLVIMER_TRY(render_trait_object(r));
    return render_dyn_lifetime(r);
}

// The optional lifetime of a reference: "L" <base-62-number>, written with
// a space after it unless it is erased. Sets `malformed` when the index
// cannot be read, which ends the reference.
TOLVIMER_NOINLINE bool render_reference_lifetime(V0Renderer& r, bool& malformed) {
    if (r.take_if('L')) {
        V0Read<std::uint64_t> index;
        TOLVIMER_TRY(r.read_base62(index));
        if (!index.ok()) {
            malformed = true;
            return r.record_error(index.error());
        }
        if (index.value() != 0) {
            TOLVIMER_TRY(render_lifetime(r, index.value()));
            TOLVIMER_TRY(r.write(" "));
        }
    }
    return true;
}

// "R" / "Q" ["L" <base-62-number>] <type>
bool render_reference(V0Renderer& r, bool is_mut) {
    TOLVIMER_TRY(r.write("&"));
    bool malformed = false;
    TOLVIMER_TRY(render_reference_lifetime(r, malformed));
    if (malformed) return true;
    if (is_mut) TOLVIMER_TRY(r.write("mut "));
    return render_type(r);
}

// <pattern> = "N" | "R" <const> <const> | "O" <pattern> {<pattern>} "E"
bool render_pattern(V0Renderer& r) {
    if (r.has_error()) return r.write_placeholder();
    TOLVIMER_TRY(r.spend(1));
    const V0Read<char> tag = r.cursor().take_byte();
    if (!tag.ok()) return r.record_error(tag.error());
    switch (tag.value()) {
        case 'N': return r.write("!null");
        case 'R':
            TOLVIMER_TRY(render_constant(r, true));
            TOLVIMER_TRY(r.write("..="));
            return render_constant(r, true);
        case 'O':
            if (!r.enter_level()) return r.record_error(V0Error::RecursionLimit);
            TOLVIMER_TRY(render_pattern(r));
            for (;;) {
                if (r.has_error()) return r.record_error(V0Error::InvalidSyntax);
                if (r.cursor().take_if('E')) {
                    r.cursor().leave_level();
                    return true;
                }
                TOLVIMER_TRY(r.write(" | "));
                TOLVIMER_TRY(render_pattern(r));
            }
        default: return r.record_error(V0Error::InvalidSyntax);
    }
}

}  // namespace

// "B" <base-62-number>: the type at the target.
TOLVIMER_NOINLINE static bool follow_type_backref(V0Renderer& r) {
    return r.follow_backref(1, [&] { return render_type(r); });
}

// One type, from its optional `w` on.
static bool render_type_node(V0Renderer& r) {
    TOLVIMER_TRY(r.spend(1));
    V0Cursor& c = r.cursor();
    if (c.take_if('w')) TOLVIMER_TRY(r.write("#[splat] "));
    if (c.at_end()) return r.record_error(V0Error::InvalidSyntax);
    const char tag = c.text[c.position++];
    // Basic types have lower-case tags; the other types and paths upper-case ones.
    if (tag >= 'a') {
        if (const std::string_view name = basic_type_name(tag); !name.empty()) return r.write(name);
    }

    if (!r.enter_level()) return r.record_error(V0Error::RecursionLimit);
    switch (tag) {
        case 'A':
            TOLVIMER_TRY(r.write("["));
            TOLVIMER_TRY(render_type(r));
            TOLVIMER_TRY(r.write("; "));
            TOLVIMER_TRY(render_constant(r, false));
            TOLVIMER_TRY(r.write("]"));
            break;
        case 'S':
            TOLVIMER_TRY(r.write("["));
            TOLVIMER_TRY(render_type(r));
            TOLVIMER_TRY(r.write("]"));
            break;
        case 'T': {
            TOLVIMER_TRY(r.write("("));
            std::uint64_t count = 0;
            TOLVIMER_TRY(render_tuple_elements(r, count));
            if (count == 1) TOLVIMER_TRY(r.write(","));
            TOLVIMER_TRY(r.write(")"));
            break;
        }
        case 'R': TOLVIMER_TRY(render_reference(r, false)); break;
        case 'Q': TOLVIMER_TRY(render_reference(r, true)); break;
        case 'P':
            TOLVIMER_TRY(r.write("*"));
            TOLVIMER_TRY(r.write("const "));
            TOLVIMER_TRY(render_type(r));
            break;
        case 'O':
            TOLVIMER_TRY(r.write("*"));
            TOLVIMER_TRY(r.write("mut "));
            TOLVIMER_TRY(render_type(r));
            break;
        case 'F': TOLVIMER_TRY(render_binder(r, [&] { return render_fn_signature(r); })); break;
        case 'D': TOLVIMER_TRY(render_dyn(r)); break;
        case 'W':
            TOLVIMER_TRY(render_type(r));
            TOLVIMER_TRY(r.write(" is "));
            TOLVIMER_TRY(render_pattern(r));
            break;
        case 'B': TOLVIMER_TRY(follow_type_backref(r)); break;
        default:
            --c.position;  // the tag starts a path
            TOLVIMER_TRY(render_path_node(r, false));
            break;
    }
    if (!r.has_error()) r.cursor().leave_level();
    return true;
}

// <type>
bool render_type(V0Renderer& r) noexcept {
    if (r.has_error()) return r.write_placeholder();
    return render_type_node(r);
}

}  // namespace tolvimer::v0
