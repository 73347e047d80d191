#pragma once

#include <sys/un.h>

#include <string>

// How an address text reads: a TCP endpoint on the local host when it begins with a decimal
// number, a Unix-domain socket path otherwise. The server reads the same forms.
struct IpcEndpoint {
    bool tcp = false;
    // TCP: the dotted host (127.0.0.1 unless the text names one before a colon) and the port as
    // read; only its low 16 bits reach the socket address.
    std::string host;
    int port = 0;
    // TCP: false when the text after a colon is no port number.
    bool portValid = true;
    // Unix-domain: the whole text.
    std::string path;
};

IpcEndpoint classifyIpcAddress(const std::string& address);

// Fills a zero-filled socket address with path. Refuses (false) a path that does not fit with its
// terminating NUL (more than 107 bytes), an empty one and one holding a NUL byte, rather than
// reaching a different socket through a cut name.
bool makeUnixAddress(const std::string& path, sockaddr_un& out);
