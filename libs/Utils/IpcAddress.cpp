/*
 * Reads an address text as either a TCP endpoint or a Unix-domain path, and copies a path into a
 * socket address.
 */
#include "IpcAddress.h"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

IpcEndpoint classifyIpcAddress(const std::string& address)
{
    IpcEndpoint endpoint;
    int number = 0;
    try {
        number = std::stoi(address, nullptr, 10);
    } catch (const std::exception&) {
        endpoint.path = address;
        return endpoint;
    }
    endpoint.tcp = true;
    const auto colon = address.find(':');
    if (colon == std::string::npos) {
        endpoint.host = "127.0.0.1";
        endpoint.port = number;
        return endpoint;
    }
    endpoint.host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    size_t used = 0;
    try {
        endpoint.port = std::stoi(portText, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    endpoint.portValid = used > 0;
    return endpoint;
}

bool makeUnixAddress(const std::string& path, sockaddr_un& out)
{
    std::memset(&out, 0, sizeof(out));
    out.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(out.sun_path) || path.find('\0') != std::string::npos)
        return false;
    std::memcpy(out.sun_path, path.data(), path.size());
    return true;
}
