#include "IpcMessageLog.h"

#include <utility>

namespace {

// A message still arriving beyond these sizes is not judged, and none of it is logged.
constexpr size_t judgedMessageBytes = 64 * 1024;
constexpr size_t heldLineBytes = 256 * 1024;

} // namespace

bool holdsPasswd(const std::string& text)
{
    if (text.find("passwd") != std::string::npos)
        return true;
    // A member name can also arrive spelt with \u escapes, in a message or inside a reply's text.
    if (text.find("\\u") == std::string::npos)
        return false;
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
            const std::string hex = text.substr(i + 2, 4);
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

IpcMessageLog::Verdict IpcMessageLog::extend(const std::string& text, bool ends, std::vector<std::string>& released)
{
    if (!partialSecret) {
        partial += text;
        if (partial.size() > judgedMessageBytes || holdsPasswd(partial)) {
            partialSecret = true;
            partial.clear();
            held.clear();
            heldBytes = 0;
        }
    }
    if (!ends)
        return partialSecret ? Verdict::secret : Verdict::open;
    const Verdict verdict = partialSecret ? Verdict::secret : Verdict::clean;
    if (verdict == Verdict::clean)
        for (auto& text : held)
            released.push_back(std::move(text));
    reset();
    return verdict;
}

void IpcMessageLog::line(Verdict verdict, std::string text, std::vector<std::string>& out)
{
    if (verdict == Verdict::clean) {
        out.push_back(std::move(text));
        return;
    }
    if (verdict == Verdict::secret || partialSecret)
        return;
    heldBytes += text.size();
    if (heldBytes > heldLineBytes) {
        partialSecret = true;
        partial.clear();
        held.clear();
        heldBytes = 0;
        return;
    }
    held.push_back(std::move(text));
}

void IpcMessageLog::reset()
{
    partial.clear();
    partialSecret = false;
    held.clear();
    heldBytes = 0;
}
