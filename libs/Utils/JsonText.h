#pragma once

#include <cstddef>
#include <string>

// Appends text as a JSON string in double quotes, byte for byte as nlohmann::json::dump() writes a
// string: the short escapes, \u00xx in lower case for the other control characters, everything
// else (UTF-8 included) unchanged. False, with out cut back to its old size, when text is not valid
// UTF-8; the JSON library refuses such a text, and so its own error is the one to report.
bool appendJsonString(std::string& out, const char* text, size_t size);
