#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace gw {

bool DynLib::open(std::string &err) {
    if (handle_) return true;
    // RTLD_NOW: a symbol the library itself lacks fails here, not at a
    // first call deep in the run loop. RTLD_LOCAL: its names stay its own.
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    const char *why = dlerror();
    err = "cannot load " + std::string(soname_) + ": " + (why ? why : "unknown reason");
    return false;
}

void *DynLib::symbol(const char *name) {
    dlerror();
    void *p = dlsym(handle_, name);
    if (!p && missing_.empty()) {
        const char *why = dlerror();
        missing_ = why ? why : std::string("no symbol ") + name;
    }
    return p;
}

}  // namespace gw
