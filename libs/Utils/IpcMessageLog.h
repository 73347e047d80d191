#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether text (a message as received or as about to be sent) holds a "passwd" member; such a
// text never reaches a log.
bool holdsPasswd(std::string_view text);

// What the log shows of one connection's requests. A message is judged whole, never by the part
// of it that one receive holds: the line of each receive that leaves its message unfinished waits
// for the message's end. Only the sizes of those receives are kept meanwhile, since the message's
// bytes are kept anyway until it is whole, and no more of them than a bound.
class IpcMessageLog {
public:
    enum class Verdict { clean, secret };

    // A receive that ended another message began the one still arriving with `size` bytes, which
    // its line, shown up to the end of that other message, does not show.
    void begin(size_t size);
    // A receive that brought `size` bytes of the message still arriving.
    void hold(size_t size);
    // The message still arriving has ended as `message`: the line of each receive held for it, the
    // prefix and that receive's part of it, goes to `lines` when the message holds no password and
    // its lines were not too many to hold. Everything held is given back.
    Verdict end(std::string_view message, const std::string& prefix, std::vector<std::string>& lines);

private:
    size_t unshown = 0;
    std::vector<uint32_t> held;
    size_t heldBytes = 0;
    // The message's lines outgrew the bound: none of them is logged.
    bool dropped = false;
};
