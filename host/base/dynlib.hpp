// The optional libraries (HTTP, MQTT, the service manager's notifications)
// are opened when their feature starts, not when the program is loaded: a
// gateway that uses none of them maps none of them. Each feature keeps a
// table of function pointers typed from the library's own header and fills
// it here, once per process; the library then stays loaded.
#pragma once

#include <string>

namespace gw {

class DynLib {
public:
    explicit DynLib(const char *soname) : soname_(soname) {}
    DynLib(const DynLib &) = delete;
    DynLib &operator=(const DynLib &) = delete;

    // Opens the library and fills the table with fill(*this), the first
    // time; later calls answer as the first did once it succeeded. False
    // with one line naming the library and the loader's reason in err.
    template <class Fill>
    bool load(Fill fill, std::string &err) {
        if (ready_) return true;
        if (!open(err)) return false;
        missing_.clear();
        fill(*this);
        if (!missing_.empty()) return err = "cannot load " + std::string(soname_) + ": " + missing_, false;
        return ready_ = true;
    }

    // One entry of the table; a missing symbol fails the load.
    template <class Fn>
    void bind(Fn &fn, const char *name) {
        fn = reinterpret_cast<Fn>(symbol(name));
    }

    const char *soname() const { return soname_; }

private:
    bool open(std::string &err);
    void *symbol(const char *name);

    const char *soname_;
    void *handle_ = nullptr;
    bool ready_ = false;
    std::string missing_;  // the loader's reason for the first symbol not found
};

}  // namespace gw
