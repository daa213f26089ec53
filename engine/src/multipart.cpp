/*
 * Reads an upload form in two steps: form_boundary takes the boundary from the Content-Type
 * header, and parse_form then walks the body from one delimiter to the next. Each part's head goes
 * through parse_part_head, which shares parse_header_value with form_boundary. The first departure
 * from the expected form fails the whole call, so a caller gets either every part or an error.
 * Names, filenames and types are copied, but part bodies are views, so the request body must
 * outlive the parts.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace quorvel::engine {

namespace {

// In bytes, without the blank line that ends the head. The error text in parse_form states the
// same 8 KB, so change both together.
constexpr std::size_t MAX_PART_HEAD = 8 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_token_char(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// Parameter values keep their case, since a boundary is compared byte by byte with the body.
struct HeaderValue {
    std::string value;                                        // before the first ';', lower case
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case
};

// `value; name=token; name="quoted \"string\""`, as in Content-Type and Content-Disposition.
Result<HeaderValue> parse_header_value(std::string_view text) {
    HeaderValue out;
    const auto semicolon = text.find(';');
    out.value = lower(trim(text.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return out;
    std::string_view rest = text.substr(semicolon + 1);
    // Each turn reads one name=value and the ';' after it, so a trailing ';' is accepted. For
    // form-data; name="a" the name ends at n = 4, and the quoted value then leaves rest empty.
    while (!(rest = trim(rest)).empty()) {
        std::size_t n = 0;
        while (n < rest.size() && is_token_char(rest[n])) ++n;
        // No space is allowed before the '=': in "name = a" the character at n is a space, and the
        // header is refused.
        if (n == 0 || n >= rest.size() || rest[n] != '=') return fail("malformed parameter");
        std::string name = lower(rest.substr(0, n));
        rest.remove_prefix(n + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash takes the next character as it is, so an escaped quote does not end
                // the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
            if (i >= rest.size()) return fail("unterminated quoted parameter");
            rest.remove_prefix(i + 1);
        } else {
            std::size_t i = 0;
            while (i < rest.size() && is_token_char(rest[i])) ++i;
            // Only an unquoted value must have a character; name="" passes here and is left to the
            // caller to judge.
            if (i == 0) return fail("empty parameter value");
            value = std::string(rest.substr(0, i));
            rest.remove_prefix(i);
        }
        // Without this check param() would return the first value and silently ignore the second.
        for (const auto& [seen, ignored] : out.params) {
            if (seen == name) return fail("parameter \"" + name + "\" given twice");
        }
        out.params.emplace_back(std::move(name), std::move(value));
        rest = trim(rest);
        if (!rest.empty()) {
            if (rest.front() != ';') return fail("malformed parameter");
            rest.remove_prefix(1);
        }
    }
    return out;
}

// Returns a copy, and nullopt rather than an empty string when the parameter is absent.
std::optional<std::string> param(const HeaderValue& header, std::string_view name) {
    for (const auto& [key, value] : header.params) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// One part's head: header lines, each ending in CRLF, no folding.
Result<FormPart> parse_part_head(std::string_view head) {
    FormPart part;
    bool disposed = false;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        // The line was cut at CRLF, so a CR or LF still in it stands alone.
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return fail("a part's head has a bare line break");
        }
        const auto colon = line.find(':');
        // A folded line begins with a space or tab, which is no token character, so it is refused
        // here too.
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                         is_token_char)) {
            return fail("a part's head has a malformed line");
        }
        const std::string name = lower(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (disposed) return fail("a part has two Content-Disposition headers");
            disposed = true;
            auto parsed = parse_header_value(value);
            if (!parsed) return fail("Content-Disposition: " + parsed.error());
            if (parsed->value != "form-data") return fail("a part is not form-data");
            auto field = param(*parsed, "name");
            if (!field || field->empty()) return fail("a part has no name");
            part.name = std::move(*field);
            part.filename = param(*parsed, "filename").value_or("");
        } else if (name == "content-type") {
            part.content_type = std::string(value);
        }
    }
    if (!disposed) return fail("a part has no Content-Disposition");
    return part;
}

}  // namespace

Result<std::string> form_boundary(std::string_view content_type) {
    auto parsed = parse_header_value(content_type);
    if (!parsed || parsed->value != "multipart/form-data") {
        return fail("Content-Type must be multipart/form-data");
    }
    auto boundary = param(*parsed, "boundary");
    // Quoting lets a boundary hold characters a bare token cannot: a:b is accepted only in quotes,
    // since a bare value would end at the colon.
    if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
        return fail("multipart/form-data needs a boundary of 1 to 70 characters");
    }
    for (char ch : *boundary) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0 &&
            std::string_view("'()+_,-./:=? ").find(ch) == std::string_view::npos) {
            return fail("the multipart boundary has a character it may not have");
        }
    }
    return ok(std::move(*boundary));
}

Result<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The CRLF before a delimiter belongs to the delimiter and not to the part's content. The
    // first delimiter opens the body and has none.
    const std::string next_delimiter = "\r\n" + delimiter;
    if (!body.starts_with(delimiter)) return fail("the form does not begin with its boundary");
    std::vector<FormPart> parts;
    std::size_t at = delimiter.size();
    // At the top of each turn, at is just past a delimiter. With boundary b and one part whose
    // head is "Content-Disposition: form-data; name=a" and whose body is "hi", at goes from 3 to
    // 5, the head ends at 43, the content runs from 47 to 49, and at becomes 54, where "--" closes
    // the form.
    for (;;) {
        const std::string_view after = body.substr(at);
        if (after.starts_with("--")) {
            // The closing delimiter; a client may end it with a line break.
            if (after != "--" && after != "--\r\n") {
                return fail("the form has data after its closing boundary");
            }
            return parts;
        }
        // Also refuses content in which the boundary is only the start of a longer word after
        // "\r\n--".
        if (!after.starts_with("\r\n")) return fail("a boundary is not followed by a line break");
        // Tested after the closing delimiter, so a form of exactly MAX_FORM_PARTS parts passes.
        if (parts.size() == MAX_FORM_PARTS) {
            return fail("the form has more than " + std::to_string(MAX_FORM_PARTS) + " parts");
        }
        at += 2;
        // A line break right here means an empty head. Searching on would take the content for a
        // head; parse_part_head refuses the empty one instead.
        std::size_t head_end = body.substr(at).starts_with("\r\n") ? at : body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos || head_end - at > MAX_PART_HEAD) {
            return fail("a part's head does not end within 8 KB");
        }
        auto part = parse_part_head(body.substr(at, head_end - at));
        if (!part) return fail(part.error());
        const std::size_t content = head_end + (head_end == at ? 2 : 4);
        // An empty part is valid: the delimiter is then found at content itself and the body has
        // length 0.
        const std::size_t end = body.find(next_delimiter, content);
        if (end == std::string_view::npos) return fail("the form has no closing boundary");
        part->body = body.substr(content, end - content);
        parts.push_back(std::move(*part));
        at = end + next_delimiter.size();
    }
}

}  // namespace quorvel::engine
