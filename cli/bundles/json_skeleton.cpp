#include "cli/bundles/json_skeleton.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace ssd {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t npos = std::string_view::npos;

// Bytes that may stand outside strings in JSON text: blanks, structure, numbers and the letters
// of true, false and null. Any other byte there means the text is not JSON.
constexpr std::array<bool, 256> make_outside() {
    std::array<bool, 256> t{};
    for (const char c : std::string_view(" \t\n\r{}[]:,-+.0123456789eEtrufalsn"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto outside_allowed = make_outside();

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips plain string content from `i`: returns the index of the first byte that is '"', '\\',
// a control character or non-ASCII (or an index near the end from which the caller goes on
// byte by byte). Image texts are tens of megabytes of such content.
#if defined(__SSE2__) || defined(_M_X64)
std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // A signed compare with 0x20 catches control characters and, as negative numbers, every
    // byte from 0x80 up.
    const auto special = [&](std::size_t at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                            _mm_cmplt_epi8(x, space));
    };
    while (n - i >= 32) {
        const __m128i a = special(i);
        const __m128i b = special(i + 16);
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
            const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(a)) |
                              (static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16);
            return i + static_cast<std::size_t>(std::countr_zero(mask));
        }
        i += 32;
    }
    return i;
}
#else
// Eight bytes at a time: each term is exact as a whole (a borrow can only mark bytes above a
// true hit), which is all that is asked of it.
std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t q = w ^ (ONES * '"');
        const std::uint64_t b = w ^ (ONES * '\\');
        if ((((q - ONES) & ~q) | ((b - ONES) & ~b) | ((w - ONES * 0x20) & ~w) | w) & HIGHS)
            return i;
        i += 8;
    }
    return i;
}
#endif

struct StringEnd {
    std::size_t close = npos;  // index of the closing quote
    bool plain_ascii = true;   // printable ASCII with well-formed escapes only
    bool escaped = false;
};

// Scans a string's content from `i` (just after its opening quote) to its closing quote.
StringEnd scan_string(std::string_view t, std::size_t i) {
    StringEnd r;
    const std::size_t n = t.size();
    while (i < n) {
        i = skip_plain(t.data(), i, n);
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') {
            r.close = i;
            return r;
        }
        if (c == '\\') {
            r.escaped = true;
            if (n - i < 2) break;
            const char e = t[i + 1];
            if (e == 'u') {
                // \uXXXX outside the surrogate range is certainly valid; anything else (a
                // surrogate pair, a malformed escape) is left to the JSON reader to judge.
                if (n - i >= 6 && is_hex(t[i + 2]) && is_hex(t[i + 3]) && is_hex(t[i + 4]) &&
                    is_hex(t[i + 5])) {
                    const unsigned cp = static_cast<unsigned>(
                        std::stoul(std::string(t.substr(i + 2, 4)), nullptr, 16));
                    if (cp >= 0xD800 && cp <= 0xDFFF) r.plain_ascii = false;
                    i += 6;
                } else {
                    r.plain_ascii = false;
                    i += 2;
                }
                continue;
            }
            if (std::string_view("\"\\/bfnrt").find(e) == npos) r.plain_ascii = false;
            i += 2;
            continue;
        }
        if (c < 0x20 || c >= 0x80) r.plain_ascii = false;
        ++i;
    }
    return r;
}

struct Scan {
    std::string skeleton;
    std::vector<LongString> long_strings;
    // For each long string: its place among all string values of the document, in order.
    std::vector<std::size_t> value_ordinal;
    // For each long string: where it was emptied in the skeleton and how many bytes went.
    std::vector<std::pair<std::size_t, std::size_t>> removed;
};

[[noreturn]] void invalid_at(std::size_t position, const std::string& what) {
    throw json_error("not valid JSON at byte " + std::to_string(position) + ": " + what);
}

Scan scan(std::string_view t, const SkeletonLimits& limits) {
    Scan s;
    const std::size_t n = t.size();
    std::size_t i = 0;
    std::size_t value_strings = 0;
    std::size_t depth = 0;
    // A byte order mark may open the text; the reader skips it there.
    if (t.starts_with("\xEF\xBB\xBF")) {
        s.skeleton.append(t.substr(0, 3));
        i = 3;
    }
    auto check_size = [&] {
        if (s.skeleton.size() > limits.max_skeleton)
            throw json_error("bundle metadata (the JSON text without its image texts) exceeds " +
                             std::to_string(limits.max_skeleton) + " bytes");
    };
    while (i < n) {
        const char c = t[i];
        if (c != '"') {
            if (!outside_allowed[static_cast<unsigned char>(c)])
                invalid_at(i + 1, "unexpected byte outside a string");
            if (c == '{' || c == '[') {
                if (++depth > limits.max_depth)
                    throw json_error("lists and records nested more than " +
                                     std::to_string(limits.max_depth) + " deep");
            } else if ((c == '}' || c == ']') && depth > 0) {
                --depth;
            }
            s.skeleton.push_back(c);
            ++i;
            if ((s.skeleton.size() & 0xFFFF) == 0) check_size();
            continue;
        }
        const StringEnd e = scan_string(t, i + 1);
        if (e.close == npos) invalid_at(n, "a string is not closed");
        std::size_t after = e.close + 1;
        while (after < n && is_blank(t[after]))
            ++after;
        const bool key = after < n && t[after] == ':';
        const std::size_t length = e.close - (i + 1);
        if (!key && e.plain_ascii && length >= limits.long_string) {
            s.long_strings.push_back({i + 1, length, e.escaped});
            s.value_ordinal.push_back(value_strings);
            s.removed.emplace_back(s.skeleton.size() + 1, length);
            s.skeleton.append("\"\"");
        } else {
            s.skeleton.append(t.substr(i, e.close + 1 - i));
        }
        if (!key) ++value_strings;
        i = e.close + 1;
        check_size();
    }
    return s;
}

// A byte position of the skeleton as a position of the original text.
std::size_t original_position(const Scan& s, std::size_t position) {
    for (const auto& [at, length] : s.removed)
        if (at < position) position += length;
    return position;
}

}  // namespace

const LongString* JsonSkeleton::long_string(const json& value) const {
    if (!value.is_binary()) return nullptr;
    const auto& b = value.get_binary();
    if (!b.has_subtype() || b.subtype() >= long_strings.size()) return nullptr;
    return &long_strings[static_cast<std::size_t>(b.subtype())];
}

std::string JsonSkeleton::text_of(const json& value, std::string_view text) const {
    if (value.is_string()) return value.get<std::string>();
    const LongString* ls = long_string(value);
    if (ls == nullptr) throw json_error("a value is not a text");
    if (ls->offset > text.size() || text.size() - ls->offset < ls->length)
        throw json_error("a long text lies outside the document");
    const std::string_view raw = text.substr(ls->offset, ls->length);
    if (!ls->escaped) return std::string(raw);
    // Rare: a long text other than an image, with escapes. The JSON reader resolves them.
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted.push_back('"');
    quoted.append(raw);
    quoted.push_back('"');
    return json::parse(quoted).get<std::string>();
}

void JsonSkeleton::resolve_texts(json& value, std::string_view text) const {
    std::vector<json*> pending{&value};
    while (!pending.empty()) {
        json* v = pending.back();
        pending.pop_back();
        if (long_string(*v) != nullptr)
            *v = text_of(*v, text);
        else if (v->is_structured())
            for (auto& child : *v)
                pending.push_back(&child);
    }
}

JsonSkeleton read_json_skeleton(std::string_view text, const SkeletonLimits& limits) {
    Scan s = scan(text, limits);
    JsonSkeleton out;
    std::size_t ordinal = 0;
    std::size_t next = 0;
    // The reader reports values in document order, so the n-th string value it meets is the
    // n-th one the scan met.
    json::parser_callback_t mark = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::value && parsed.is_string()) {
            if (next < s.value_ordinal.size() && s.value_ordinal[next] == ordinal) {
                parsed = json::binary({}, static_cast<std::uint64_t>(next));
                ++next;
            }
            ++ordinal;
        }
        return true;
    };
    try {
        out.document = json::parse(s.skeleton, mark, true, false);
    } catch (const json::parse_error& e) {
        // The reader's own message quotes the text it read; only the position is kept.
        invalid_at(original_position(s, e.byte), "syntax error");
    } catch (const json::exception& e) {
        throw json_error(std::string("not valid JSON: ") + e.what());
    }
    if (next != s.long_strings.size())
        throw std::logic_error("JSON skeleton: long strings and string values disagree");
    out.long_strings = std::move(s.long_strings);
    return out;
}

}  // namespace ssd
