// Opening an optional library: what the gateway says when it cannot.
#include "base/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace gw;

namespace {

// Loads a C library function through DynLib into a small function table and checks both outcomes:
// a usable pointer, or a one-line error that says what failed.
struct LibcApi {
    decltype(&std::strlen) strlen = nullptr;
};

TEST(DynLib, LoadsOrSaysWhyInOneLine) {
    struct Case {
        const char *soname, *symbol;
        const char *error;  // nullptr: loads
    } cases[] = {
        {"libc.so.6", "strlen", nullptr},
        {"libmbgw-absent.so.0", "strlen", "cannot load libmbgw-absent.so.0: libmbgw-absent.so.0: cannot open"},
        {"libc.so.6", "mbgw_absent_call", "cannot load libc.so.6: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.soname) + " " + c.symbol);
        DynLib lib(c.soname);
        LibcApi api;
        std::string err;
        bool ok = lib.load([&](DynLib &l) { l.bind(api.strlen, c.symbol); }, err);
        if (!c.error) {
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(api.strlen("four"), 4u);
            // A second load on the same object must report success without running the callback
            // again, so this callback fails the test if it is called.
            EXPECT_TRUE(lib.load([](DynLib &) { FAIL() << "filled twice"; }, err));
            continue;
        }
        EXPECT_FALSE(ok);
        // rfind limited to position 0 matches only a prefix; what follows may vary with the
        // system's loader.
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        if (std::strcmp(c.symbol, "strlen") != 0) {
            EXPECT_NE(err.find(c.symbol), std::string::npos) << err;
        }
    }
}

}  // namespace
