// MB_ASCII2RTU on any text, with the way back through MB_RTU2ASCII; the other
// codecs against an independent CRC and LRC on the same bytes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t flags = in.u8();
    const char floatFlag = (flags & 1) ? 'Y' : 'N';
    const int16_t floatStart = in.i16();
    const auto text = in.rest();

    FUZZ_CHECK(MB_Check_CRC(text.data(), static_cast<int32_t>(text.size())) == (fz::crcOk(text) ? 1 : 0));
    uint8_t sum = 0;
    for (uint8_t b : text) sum = static_cast<uint8_t>(sum + b);
    FUZZ_CHECK(MB_ComputeLRC(text.data(), static_cast<int32_t>(text.size())) == static_cast<uint8_t>(-sum));

    // The text as an RTU frame, converted in a buffer just large enough.
    {
        std::size_t n = text.size() >= 2 ? text.size() - 2 : 0;
        std::size_t room = std::max({text.size(), 2 * n + 5, std::size_t{5}});
        auto f = fz::heapCopy(text, room);
        int32_t len = static_cast<int32_t>(text.size());
        FUZZ_CHECK(MB_RTU2ASCII(f.get(), &len) == 0);
        if (text.size() > 499)
            FUZZ_CHECK(len == 0);
        else
            FUZZ_CHECK(len == static_cast<int32_t>(2 * n + 5) && fz::asciiOk({f.get(), static_cast<std::size_t>(len)}));
    }

    auto f = fz::heapCopy(text, text.size());
    int32_t len = static_cast<int32_t>(text.size());
    int r = MB_ASCII2RTU(f.get(), &len, floatFlag, floatStart);
    if (r <= 0) {
        FUZZ_CHECK(r == -1 || r == -4 || r == -254);
        FUZZ_CHECK(len == 0);
        return 0;
    }
    FUZZ_CHECK(r == len && r >= 4 && 2 * r + 1 <= static_cast<int>(text.size()));
    std::span<const uint8_t> rtu{f.get(), static_cast<std::size_t>(r)};
    FUZZ_CHECK(fz::crcOk(rtu));

    // Back to text and in again: the same frame.
    auto g = fz::heapCopy(rtu, static_cast<std::size_t>(2 * r + 1));
    int32_t glen = r;
    MB_RTU2ASCII(g.get(), &glen);
    FUZZ_CHECK(glen == 2 * r + 1);
    FUZZ_CHECK(MB_ASCII2RTU(g.get(), &glen, floatFlag, floatStart) == r);
    FUZZ_CHECK(std::memcmp(g.get(), rtu.data(), rtu.size()) == 0);
    return 0;
}
