#include "common.h"

#include <string>

// A constant of a file of its own, made while the program starts, before anything of the library
// may have been set up: the fixed addresses must already be whole then.
extern const std::string daemonAddressAtStart;
const std::string daemonAddressAtStart = daemonIpcAddress("");
