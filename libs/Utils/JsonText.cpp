/*
 * Appends the text in a single pass, copying each run of plain bytes with one append and escaping
 * only quotes, backslashes and control bytes. Bytes from 0x80 up must start a whole, well-formed
 * UTF-8 sequence, and if one does not, the append is undone.
 */
#include "JsonText.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[i] whose lead byte is >= 0x80, or 0.
size_t utf8Sequence(const unsigned char* text, size_t i, size_t size)
{
    const unsigned char lead = text[i];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // The sequence must fit in what is left. For example, E0 80 80 fails because its second byte
    // is below A0.
    if (size - i < length || text[i + 1] < low || text[i + 1] > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if (text[i + k] < 0x80 || text[i + k] > 0xBF)
            return 0;
    return length;
}

} // namespace

bool appendJsonString(std::string& out, const char* text, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t oldSize = out.size();
    out += '"';
    size_t plainFrom = 0;
    for (size_t i = 0; i < size;) {
        const unsigned char byte = bytes[i];
        if (byte >= 0x80) {
            const size_t length = utf8Sequence(bytes, i, size);
            if (length == 0) {
                // Drops the opening quote and any runs already copied.
                out.resize(oldSize);
                return false;
            }
            i += length;
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++i;
            continue;
        }
        // Flushes the plain run before the escape.
        out.append(text + plainFrom, i - plainFrom);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
        // The next plain run starts just after the escaped byte.
        plainFrom = ++i;
    }
    out.append(text + plainFrom, size - plainFrom);
    out += '"';
    return true;
}
