// Utils::replaceEachOccurrence, the one replacing of the address-space names ("[unitId]") and of
// the configuration's variable names ("[index]", "[offset]"): one table of both callers' texts, each
// case checked against its expected text and against the replacing that kind of text needs.

#include "rvx/Utils.h"
#include "rvx/open62541-Server.h"

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using HVK::Utils::replaceEachOccurrence;

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    replaceEachOccurrence(text, from, to);
    return text;
}

// A unit id's digits hold no part of "[unitId]", so no occurrence can form around them: the host's
// replaceAll, which searches its replacements again, gives the same names.
std::string byHost(std::string text, const std::string& from, const std::string& to)
{
    return HVK::rvx::UaServer::replaceAll(text, from, to);
}

// A formatted index or offset may hold any text, placeholders too: each occurrence in the name is
// replaced once and the replacements are not searched again, as Boost's replace_all does, so that
// the names stay within the bound the reader computes and a replacement holding its placeholder ends.
std::string byBoost(std::string text, const std::string& from, const std::string& to)
{
    return boost::algorithm::replace_all_copy(text, from, to);
}

TEST(TextReplacement, EveryCallerGetsTheReplacingItsTextsNeed)
{
    struct Case {
        std::string text, from, to, result;
        std::string (*reference)(std::string, const std::string&, const std::string&);
    };
    const Case cases[] = {
        {"[unitId]", "[unitId]", "17", "17", byHost},
        {"dev[unitId]/reg[unitId]", "[unitId]", "17", "dev17/reg17", byHost},
        {"[unitId][unitId][unitId]", "[unitId]", "65535", "655356553565535", byHost},
        {"[[unitId]unitId]", "[unitId]", "5", "[5unitId]", byHost},
        {"[unit[unitId]Id]", "[unitId]", "0", "[unit0Id]", byHost},
        {"[unitid] [UNITID] [unitId", "[unitId]", "1", "[unitid] [UNITID] [unitId", byHost},
        {"", "[unitId]", "1", "", byHost},
        {"T[index]", "[index]", "[index]1", "T[index]1", byBoost},
        {"[index]-[index]", "[index]", "7", "7-7", byBoost},
        {"[in[index]dex]", "[index]", "", "[index]", byBoost},
        {"[[index]index]", "[index]", "", "[index]", byBoost},
        {"A[index]", "[index]", "[offset][offset]", "A[offset][offset]", byBoost},
        {"[offset][offset] [Offset]", "[offset]", "0x00ff", "0x00ff0x00ff [Offset]", byBoost},
        {"[index]", "[index]", "[index]", "[index]", byBoost},
        {"name", "", "x", "name", byBoost},
        {"aaaa", "aa", "ba", "baba", byBoost},
        {"aaa", "aa", "", "a", byBoost},
        {"", "[index]", "1", "", byBoost},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replaced(c.text, c.from, c.to), c.result) << c.text << " / " << c.from;
        EXPECT_EQ(replaced(c.text, c.from, c.to), c.reference(c.text, c.from, c.to)) << c.text << " / " << c.from;
    }
}

}  // namespace
