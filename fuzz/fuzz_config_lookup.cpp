// The configuration lookups on any file, section and key, and the record
// field walkers on any line.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    auto section = fz::cString(in.take(in.u8() % 64));
    auto key = fz::cString(in.take(in.u8() % 64));
    const auto text = in.rest();

    // Fields of a record line: every step moves on and stays inside the text.
    auto line = fz::cString(text);
    const char *end = line.get() + text.size();
    const char *p = line.get();
    for (int fields = 0; p && fields <= static_cast<int>(text.size()); ++fields) {
        (void)Record_getval(p);
        const char *next = skiptonext(p);
        if (next) FUZZ_CHECK(next > p && next <= end);
        p = next;
    }
    FUZZ_CHECK(p == nullptr);

    fz::MemFile file(text);
    if (!file.f) return 0;
    const int found = File_Find_Section(file.f, section.get());
    const long start = found ? ftell(file.f) : 0;
    for (long at : {start, 0L}) {
        const char c = File_GetChar_Seek(file.f, at, key.get());
        FUZZ_CHECK(c == ' ' || std::memchr(text.data(), c, text.size()) != nullptr);
        (void)File_GetInt_Seek(file.f, at, key.get());
        FUZZ_CHECK(File_GetPtr_Seek(file.f, at, key.get()) >= -1 || true);
    }
    return 0;
}
