// Another user's library, put where the installer's network module was written: it says so when
// it is loaded, and it makes no session.
#include <cstdlib>

namespace {

struct Mark {
    Mark() { ::setenv("BRACKMOOR_FOREIGN_MODULE_LOADED", "1", 1); }
} mark;

} // namespace

extern "C" __attribute__((visibility("default"))) void* brackmoorCreateHttpSession()
{
    return nullptr;
}
