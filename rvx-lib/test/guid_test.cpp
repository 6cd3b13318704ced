// Guid: the identifier's text forms, parsing, generation and order.

#include "rvx/Guid.h"
#include "rvx/Utils.h"

#include <botan/exceptn.h>
#include <gtest/gtest.h>

#include <regex>

using HVK::Guid;

namespace {

Guid sampleGuid()
{
    Guid g;
    g.Data1 = 0x12345678;
    g.Data2 = 0x9abc;
    g.Data3 = 0xdef0;
    g.Data4 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    return g;
}

const char* const sampleText = "{12345678-9abc-def0-0123-456789abcdef}";

}  // namespace

// A default-constructed Guid is all zero, and reset() returns any identifier to that state, so
// comparing with Guid() is how these tests check that an identifier was cleared.
TEST(Guid, NewIdentifierIsZero)
{
    const Guid g;
    EXPECT_EQ(g.toString(), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(g.toString().size(), 38u);
    Guid changed = sampleGuid();
    changed.reset();
    EXPECT_EQ(changed, g);
}

// Each field prints at full width with leading zeros. Data1 gives 8 digits and Data2 and Data3
// give 4 each. Data4's first two bytes form one group of 4 digits and its last six form a group of
// 12. Here Data4[1] = 4 gives "0004", and Data4[7] = 5 ends the last group with "05".
TEST(Guid, TextFormPadsWithZeros)
{
    EXPECT_EQ(sampleGuid().toString(), sampleText);
    Guid small;
    small.Data1 = 1;
    small.Data2 = 2;
    small.Data3 = 3;
    small.Data4[1] = 4;
    small.Data4[7] = 5;
    EXPECT_EQ(small.toString(), "{00000001-0002-0003-0004-000000000005}");
}

// Parsing treats the braces as optional and accepts either letter case. Blanks inside a group are
// skipped: the fourth text splits groups with spaces and still yields sampleGuid.
TEST(Guid, ParseReadsTheTextForms)
{
    for (const std::string& text : {std::string(sampleText), std::string("12345678-9abc-def0-0123-456789abcdef"),
                                   std::string("{12345678-9ABC-DEF0-0123-456789ABCDEF}"),
                                   std::string("{12 345678-9abc-def0-0123-4567 89ab cdef}")}) {
        Guid g;
        EXPECT_TRUE(g.parse(text)) << text;
        EXPECT_EQ(g, sampleGuid()) << text;
    }
}

// Every case zeroes the identifier first, whatever the result. An empty text returns true and
// braces alone return false, but a failed parse of these texts still clears the value set before.
TEST(Guid, ParseOfEmptyAndBraceOnlyTexts)
{
    struct Case {
        const char* text;
        bool result;
    } cases[] = {{"", true}, {"{}", false}, {"{", false}, {"}", false}};
    for (const auto& c : cases) {
        Guid g = sampleGuid();
        EXPECT_EQ(g.parse(c.text), c.result) << c.text;
        EXPECT_EQ(g, Guid()) << c.text;
    }
}

// A wrong number of groups returns false before any field is written, so sampleGuid comes through
// intact. The next test shows this differs from a group of the wrong length, where parsing stops
// partway.
TEST(Guid, ParseWithAWrongNumberOfGroupsChangesNothing)
{
    for (const char* text : {"1234-5678", "{12345678-9abc-def0-0123-4567-89abcdef}", "{12345678}"}) {
        Guid g = sampleGuid();
        EXPECT_FALSE(g.parse(text)) << text;
        EXPECT_EQ(g, sampleGuid()) << text;
    }
}

// Groups are decoded left to right, and the first group of the wrong length stops parsing. Groups
// already read are kept and the rest stay zero. In the third case, Data1 to Data3 are read and
// "0123" sets Data4[0] to 0x01 before the short last group "4567" stops the parse. In the fourth
// case, the six-digit group 4 stops it with Data4 still zero.
TEST(Guid, ParseStopsAtAGroupOfTheWrongLength)
{
    struct Case {
        const char* text;
        std::uint32_t data1;
        std::uint16_t data2;
        std::uint16_t data3;
        std::uint8_t data4First;
    } cases[] = {
        {"{12345678-9abc-de-0123-456789abcdef}", 0x12345678, 0x9abc, 0, 0},
        {"{123456-9abc-def0-0123-456789abcdef}", 0, 0, 0, 0},
        {"{12345678-9abc-def0-0123-4567}", 0x12345678, 0x9abc, 0xdef0, 0x01},
        {"{12345678-9abc-def0-012345-456789abcdef}", 0x12345678, 0x9abc, 0xdef0, 0},
    };
    for (const auto& c : cases) {
        Guid g;
        EXPECT_FALSE(g.parse(c.text)) << c.text;
        EXPECT_EQ(g.Data1, c.data1) << c.text;
        EXPECT_EQ(g.Data2, c.data2) << c.text;
        EXPECT_EQ(g.Data3, c.data3) << c.text;
        EXPECT_EQ(g.Data4[0], c.data4First) << c.text;
    }
}

// A non-hex digit surfaces as Botan::Invalid_Argument from the hex decoder, not as a false return,
// and Data1 is already stored by then. A seven-digit first group also throws. The six-digit first
// group in the previous test returned false instead.
TEST(Guid, ParseRaisesTheDecodersErrorForBadDigits)
{
    Guid g;
    EXPECT_THROW(g.parse("{12345678-9abz-def0-0123-456789abcdef}"), Botan::Invalid_Argument);
    EXPECT_EQ(g.Data1, 0x12345678u) << "the group before the bad one is kept";
    EXPECT_EQ(g.Data2, 0);
    EXPECT_THROW(Guid().parse("{1234567-9abc-def0-0123-456789abcdef}"), Botan::Invalid_Argument);
}

// Generate fills the identifier randomly and returns it, so it can be chained into toString(). The
// test requires lowercase hex, the character at index 17 to be '4', and the one at index 20 (the
// first digit of the fourth group) to be one of 8, 9, a or b. Each generated text must also
// survive a parse and print back unchanged.
TEST(Guid, GenerateMakesRandomVersion4Identifiers)
{
    Guid a;
    Guid b;
    const std::string textA = a.Generate().toString();
    const std::string textB = b.Generate().toString();
    EXPECT_NE(a, b);
    for (const std::string& text : {textA, textB}) {
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})")))
            << text;
        EXPECT_EQ(text[17], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[20]), std::string::npos) << text;
        Guid back;
        EXPECT_TRUE(back.parse(text));
        EXPECT_EQ(back.toString(), text);
    }
}

// operator< agrees with the order of the lowercase text forms. Data1 is compared first and the
// last Data4 byte last; a larger Data1 wins over an empty rest. The loop checks this agreement on
// 50 random pairs.
TEST(Guid, OrderIsTheOrderOfTheTextForms)
{
    const Guid g = sampleGuid();
    Guid lastByteLarger = g;
    lastByteLarger.Data4[7] = 0xf0;
    EXPECT_TRUE(g < lastByteLarger);
    EXPECT_FALSE(lastByteLarger < g);
    EXPECT_FALSE(g < g);
    EXPECT_TRUE(g == g);
    EXPECT_FALSE(g != g);
    EXPECT_TRUE(g != lastByteLarger);

    Guid data1Larger;
    data1Larger.Data1 = 0x12345679;
    EXPECT_TRUE(g < data1Larger) << "the first field decides";

    for (int i = 0; i < 50; ++i) {
        Guid a;
        Guid b;
        a.Generate();
        b.Generate();
        EXPECT_EQ(a < b, a.toString() < b.toString()) << a.toString() << " " << b.toString();
    }
}

// generateId returns 16 uppercase hexadecimal characters, and two calls in a row give different
// texts.
TEST(Guid, GenerateIdIsTheHashOfANewIdentifier)
{
    const std::string first = HVK::Utils::generateId();
    const std::string second = HVK::Utils::generateId();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{16}"))) << first;
    EXPECT_TRUE(std::regex_match(second, std::regex("[0-9A-F]{16}"))) << second;
    EXPECT_NE(first, second);
}
