// The platform library exports its interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Runs nm on the built shared object and compares the set of defined dynamic symbols with a fixed
// list. A missing name and an extra one both fail, so a function added to the interface has to be
// added to the list as well.
TEST(Exports, OnlyTheInterfaceIsExported) {
    const std::string cmd = "nm -D --defined-only " MBS_BINARY_DIR "/lib/libvornutil.so";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> got;
    char addr[64], type[8], name[256];
    // Each line of output has three fields: address, type letter and name. The widths are one
    // below the buffer sizes to leave room for the terminator, and the loop ends at the end of
    // output or after 10000 symbols.
    for (int i = 0; i < 10000 && std::fscanf(p, "%63s %7s %255s", addr, type, name) == 3; ++i) got.insert(name);
    // popen succeeds even when the shell cannot run the command; the failure shows only in this
    // exit status, which must be 0 before the set means anything.
    ASSERT_EQ(pclose(p), 0) << cmd;
    const std::set<std::string> want = {"CRC16",
                                        "File_Find_Section",
                                        "File_GetChar_Seek",
                                        "File_GetInt_Seek",
                                        "File_GetPtr_Seek",
                                        "Record_getval",
                                        "SchedulePT",
                                        "SetPTHandler",
                                        "skiptonext",
                                        "spClose",
                                        "spGetCTS",
                                        "spGetCountUnread",
                                        "spGetCountUnsent",
                                        "spGetDMACount",
                                        "spGetData",
                                        "spGetFd",
                                        "spGetLineCounters",
                                        "spOpen",
                                        "spLineKind",
                                        "spPurgeDataUnread",
                                        "spPurgeDataUnsent",
                                        "spPutData",
                                        "spSetDTR",
                                        "spSetDevice",
                                        "spSetHandshaking",
                                        "spSetPortPhysicalLayer",
                                        "spSetRTS",
                                        "spSetTraceHook",
                                        "vuGetSyscalls",
                                        "vuSetSyscalls"};
    EXPECT_EQ(got, want);
}
