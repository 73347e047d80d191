#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Whether text (a message as received or as about to be sent) holds a "passwd" member; such a
// text never reaches a log.
bool holdsPasswd(const std::string& text);

// What the log shows of one connection's requests. A message is judged whole, never by the part
// of it that one receive holds: the lines of a message still arriving wait for its end.
class IpcMessageLog {
public:
    enum class Verdict { clean, secret, open };

    // Adds text to the message still arriving; with `ends` that message is complete. Returns its
    // verdict, secret already while it goes on once a password has shown. Lines held for it go
    // to `released` when it ends clean.
    Verdict extend(const std::string& text, bool ends, std::vector<std::string>& released);
    // Passes a line of a message with that verdict to `out`, holds it, or drops it.
    void line(Verdict verdict, std::string text, std::vector<std::string>& out);
    // Nothing of the message still arriving is ever logged (its connection has gone).
    void reset();

private:
    std::string partial;
    // It holds a password, or grew too long to be judged.
    bool partialSecret = false;
    std::vector<std::string> held;
    size_t heldBytes = 0;
};
