// A strict reader of multipart/form-data request bodies, for the OpenAI-compatible upload.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::engine {

struct FormPart {
    std::string name;
    std::string filename;      // empty when the part is no file
    std::string content_type;  // empty when the part names none
    std::string_view body;     // points into the request body
};

inline constexpr std::size_t MAX_FORM_PARTS = 32;

// The boundary from a Content-Type header value "multipart/form-data; boundary=...".
Result<std::string> form_boundary(std::string_view content_type);

// Splits `body` into its parts. Refuses what a conforming client never sends: a body that does
// not begin with the first delimiter, a missing closing delimiter, bare line feeds in part
// heads, a part without a form-data name, more than MAX_FORM_PARTS parts.
Result<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary);

}  // namespace quorvel::engine
