// mbgateway.cfg(5) against the configuration reader's own tables: every
// section the reader knows has its subsection (.SS [HEAD]), and every key the
// reader takes in it is named there in bold (.B, or a bold item of .BR), so a
// key added to the reader without a word in the manual fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace {

// A macro line's arguments as roff splits them: words, or "quoted text".
std::vector<std::string> roffArgs(const std::string &rest) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i >= rest.size()) break;
        std::string arg;
        if (rest[i] == '"') {
            size_t end = rest.find('"', i + 1);
            arg = rest.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? rest.size() : end + 1;
        } else {
            size_t end = rest.find(' ', i);
            arg = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? rest.size() : end;
        }
        out.push_back(arg);
    }
    return out;
}

// Subsection head -> the texts set in bold in it.
std::map<std::string, std::set<std::string>> boldBySubsection(std::istream &in) {
    std::map<std::string, std::set<std::string>> out;
    std::set<std::string> *current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) current = nullptr;
        if (line.rfind(".SS ", 0) == 0) current = &out[line.substr(4)];
        if (!current) continue;
        if (line.rfind(".B ", 0) == 0) {
            std::vector<std::string> a = roffArgs(line.substr(3));
            std::string all;
            for (const std::string &w : a) all += (all.empty() ? "" : " ") + w;
            current->insert(all);
        } else if (line.rfind(".BR ", 0) == 0) {
            std::vector<std::string> a = roffArgs(line.substr(4));
            for (size_t k = 0; k < a.size(); k += 2) current->insert(a[k]);
        }
    }
    return out;
}

TEST(ManPage, NamesEverySectionAndKeyTheReaderKnows) {
    std::ifstream page(MBS_SOURCE_DIR "/man/mbgateway.cfg.5");
    ASSERT_TRUE(page) << MBS_SOURCE_DIR "/man/mbgateway.cfg.5";
    const auto bold = boldBySubsection(page);
    // The library's port keys come through too, not only the gateway's rows.
    ASSERT_FALSE(gw::sectionKeys("MODBUS PORT 1").empty());
    for (const gw::SectionRows &sec : gw::sectionRows()) {
        const std::string head = "[" + std::string(sec.head) + "]";
        auto it = bold.find(head);
        if (it == bold.end()) {
            ADD_FAILURE() << "mbgateway.cfg.5 has no \".SS " << head << "\"";
            continue;
        }
        // The reader names a port's section by its number.
        std::string name(sec.head);
        if (name.find(" n") != std::string::npos) name.replace(name.find(" n"), 2, " 1");
        for (std::string_view key : gw::sectionKeys(name)) {
            EXPECT_TRUE(it->second.count(std::string(key)))
                << head << " " << key << ": not named in bold in its subsection of mbgateway.cfg.5";
        }
    }
}

}  // namespace
