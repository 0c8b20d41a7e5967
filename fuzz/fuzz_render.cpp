// Every port and database renderer on any port record, page, mode, key and
// buffer size, with a canary behind the buffer.
#include "fuzz_support.h"

// The leading input bytes choose the arguments and fill the database, and the rest is laid over a
// port record as it stands. Each renderer then writes into the same buffer, and its result goes
// through TextBuffer's check before the next one runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb(4000);
    fz::Input in(data, size);
    // The remainder keeps its sign, so sizes run from -4095 to 4095 and include zero and negative
    // ones.
    const int textSize = static_cast<int16_t>(in.u16()) % 4096;
    const int page = static_cast<int8_t>(in.u8());
    const int mode = static_cast<int8_t>(in.u8());
    const uint8_t key = in.u8();
    const int portNumber = in.i16();
    fz::fillDb(in.take(in.u16() % 8001));
    auto port = std::make_unique<MBPort>();
    const auto rec = in.rest();
    // A raw copy, so flags, indexes and counts in the record can hold values no config would give.
    // A short input leaves the tail as it was initialised.
    std::memcpy(port.get(), rec.data(), std::min(rec.size(), sizeof(MBPort)));

    fz::TextBuffer b(textSize);
    char *t = b.data();
    const MBPort *p = port.get();
    b.check(diagMPortStatus(p, portNumber, t, textSize));
    b.check(diagMPortConfig(p, portNumber, t, textSize));
    b.check(diagMPortCmds(p, page, portNumber, t, textSize));
    b.check(diagMPortCmdErrors(p, page, portNumber, mode, t, textSize));
    b.check(diagMPortSlaveStatus(p, page, portNumber, t, textSize));
    b.check(ediag_mport_stat(p, portNumber, t, textSize));
    b.check(ediag_mport_cfg(p, portNumber, t, textSize));
    b.check(ediag_mport_slaves(p, portNumber, t, textSize));
    b.check(ediag_mport_cmd_list(p, portNumber, page, t, textSize));
    b.check(ediag_mport_err_list(p, portNumber, page, mode, t, textSize));
    b.check(diagMDBView(page, mode, t, textSize));
    b.check(ediag_mdb_display(page, mode, t, textSize));
    const bool leave = key == 'M' || key == 'm';
    // Keys M and m must return -1 from each menu; for other keys the result is checked like a
    // renderer's.
    auto menu = [&](int r) {
        if (leave)
            FUZZ_CHECK(r == -1);
        else
            b.check(r);
    };
    menu(ediag_mport_cmd_list_menu(p, portNumber, key, t, textSize));
    menu(ediag_mport_err_list_menu(p, portNumber, key, t, textSize));
    menu(ediag_mdb_view_menu(key, t, textSize));
    return 0;
}
