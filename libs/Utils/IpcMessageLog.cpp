#include "IpcMessageLog.h"

#include <algorithm>
#include <string>

namespace {

// The lines held for one message still arriving, each counted with room for its prefix; beyond
// this nothing of the message is logged.
constexpr size_t heldLineBytes = 64 * 1024;
constexpr size_t linePrefixBytes = 64;

} // namespace

bool holdsPasswd(std::string_view text)
{
    if (text.find("passwd") != std::string_view::npos)
        return true;
    // A member name can also arrive spelt with \u escapes, in a message or inside a reply's text.
    if (text.find("\\u") == std::string_view::npos)
        return false;
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
            const std::string hex(text.substr(i + 2, 4));
            if (hex.size() == 4 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                const unsigned long code = std::stoul(hex, nullptr, 16);
                if (code < 0x80) {
                    plain += static_cast<char>(code);
                    i += 5;
                    continue;
                }
            }
        }
        plain += text[i];
    }
    return plain.find("passwd") != std::string::npos;
}

void IpcMessageLog::begin(size_t size)
{
    unshown = size;
}

void IpcMessageLog::hold(size_t size)
{
    if (dropped)
        return;
    heldBytes += size + linePrefixBytes;
    if (heldBytes > heldLineBytes) {
        dropped = true;
        std::vector<uint32_t>().swap(held);
        return;
    }
    held.push_back(static_cast<uint32_t>(size));
}

IpcMessageLog::Verdict IpcMessageLog::end(std::string_view message, const std::string& prefix,
                                          std::vector<std::string>& lines)
{
    const Verdict verdict = dropped || holdsPasswd(message) ? Verdict::secret : Verdict::clean;
    if (verdict == Verdict::clean) {
        size_t offset = unshown;
        for (const uint32_t size : held) {
            const std::string_view part = message.substr(std::min(offset, message.size()), size);
            lines.push_back(prefix + std::string(part));
            offset += size;
        }
    }
    std::vector<uint32_t>().swap(held);
    heldBytes = 0;
    unshown = 0;
    dropped = false;
    return verdict;
}
