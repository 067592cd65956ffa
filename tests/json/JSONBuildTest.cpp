/*
 * Checks what a document writes after being built or changed through its own calls, and how
 * strings are escaped on the way. Table cases start from a fresh or a read document, run one
 * lambda on it and compare the compact text exactly. Separate tests look at the members
 * themselves: which handle an add returns, how long it stays usable, and when a nested document
 * comes into being. The escaping cases put the same inputs through the free escape and unescape
 * functions and through the document's escape switch, so the two have to agree.
 */
#include "qelJSON.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace qel;

namespace {

// An empty start text skips Read, since reading empty text counts as a failure. The result of Read
// is not looked at, so a start text has to be valid JSON.
IqelJSON Doc(std::string_view aText = {}) {
    auto doc = std::make_shared<TqelJSON>();
    if (!aText.empty()) doc->Read(aText);
    return doc;
}

struct BuildCase {
    // Becomes part of the GoogleTest name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* Name;
    std::string Start; // JSON text read first ("" for a fresh document)
    std::function<void(TqelJSON&)> Build;
    std::string Written;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.Name; }

const std::vector<BuildCase> kBuildCases = {
    {"EmptyObjectDocument", "", [](TqelJSON&) {}, "{}"},
    {"EmptyArrayDocument", "", [](TqelJSON& d) { d.SetIsArray(true); }, "[]"},
    {"EveryKindOfPair", "",
     [](TqelJSON& d) {
         d.AddPair("s", "text");
         d.AddPair("i", std::int32_t{-42});
         // This is 2^53 + 1, which a double cannot hold: a detour through double would write
         // 9007199254740992.
         d.AddPair("l", std::int64_t{9007199254740993});
         d.AddPair("d", 1.5);
         d.AddPair("t", true);
         d.AddPair("f", false);
         d.AddPair("z");
         d.AddObject("o", R"({"a":1})");
         d.AddArray("a", "[1,\"x\"]");
     },
     R"({"s":"text","i":-42,"l":9007199254740993,"d":1.5,"t":true,"f":false,"z":null,"o":{"a":1},"a":[1,"x"]})"},
    {"NonFiniteDoubleWritesNull", "", [](TqelJSON& d) { d.AddPair("d", 1.0 / 0.0); }, R"({"d":null})"},
    {"StringBeginningWithBraceIsEmbedded", "", [](TqelJSON& d) { d.AddPair("j", R"({"a":[1]})"); },
     R"({"j":{"a":[1]}})"},
    {"StringBeginningWithBracketIsEmbedded", "", [](TqelJSON& d) { d.AddPair("j", "[1,2]"); }, R"({"j":[1,2]})"},
    {"StringAlreadyQuotedIsNotQuotedAgain", "", [](TqelJSON& d) { d.AddPair("q", R"("x")"); }, R"({"q":"x"})"},
    {"NoEscapingWithoutEscapeStrings", "", [](TqelJSON& d) { d.AddPair("a\"", "b\\"); }, R"({"a"":"b\"})"},
    {"EmptyObjectText", "", [](TqelJSON& d) { d.AddObject("o", ""); }, R"({"o":{}})"},
    {"EmptyArrayText", "", [](TqelJSON& d) { d.AddArray("a", ""); }, R"({"a":[]})"},
    {"ArrayMemberWritesElementsWithoutNames", "", [](TqelJSON& d) { d.AddArray("a", R"({"x":1,"y":"z"})"); },
     R"({"a":[1,"z"]})"},
    {"ArrayDocumentDropsNames", "",
     [](TqelJSON& d) {
         // The names passed below leave no trace in an array's text, and the pair without a value
         // becomes null.
         d.SetIsArray(true);
         d.AddPair("first", "open-room");
         d.AddArray("list", "[1]");
         d.AddPair("nothing");
     },
     R"(["open-room",[1],null])"},
    // Reuse: only the value changes; kind and nested document stay.
    {"AddPairReusesMemberKeepingItsKind", R"({"a":"x","b":1})", [](TqelJSON& d) { d.AddPair("a", std::int32_t{5}); },
     R"({"a":"5","b":1})"},
    {"AddPairBooleanReusesInSmallLetters", R"({"b":TRUE})", [](TqelJSON& d) { d.AddPair("b", false); },
     R"({"b":false})"},
    {"AddPairReusesOnlyTheFirstDuplicate", R"({"a":1,"a":2})", [](TqelJSON& d) { d.AddPair("a", std::int32_t{3}); },
     R"({"a":3,"a":2})"},
    {"AddObjectReusesExistingObject", R"({"extra":{"n":"A"},"z":0})",
     [](TqelJSON& d) { d.AddObject("extra", R"({"other":1})"); }, R"({"extra":{"n":"A"},"z":0})"},
    {"AddArrayReusesExistingArray", R"({"a":[1]})", [](TqelJSON& d) { d.AddArray("a", "[2,3]"); }, R"({"a":[1]})"},
    {"EmbeddedTextOnExistingStringStaysQuoted", R"({"a":"x"})", [](TqelJSON& d) { d.AddPair("a", "{}"); },
     R"({"a":"{}"})"},
    // Member access on a member without nested document creates one.
    {"NodeOnStringMemberMakesItAnObject", R"({"m":"v"})", [](TqelJSON& d) { d.Node("m")->Node("x"); },
     R"({"m":{}})"},
    {"ItemOnArrayMemberKeepsItAnArray", "", [](TqelJSON& d) { d.AddArray("a", "")->Item(0); }, R"({"a":[]})"},
    {"CountDoesNotCreateNestedDocument", R"({"m":"v"})", [](TqelJSON& d) { d.Node("m")->Count(); },
     R"({"m":"v"})"},
    {"NestedAddThroughMemberAccess", "",
     [](TqelJSON& d) { d.AddObject("o", "")->JSONObject()->AddObject("p", "")->JSONObject()->AddPair("q", true); },
     R"({"o":{"p":{"q":true}}})"},
    // Writers.
    {"SetValueOnString", R"({"remoteUserId":"a","x":1})", [](TqelJSON& d) { d.Node("remoteUserId")->SetValue("b"); },
     R"({"remoteUserId":"b","x":1})"},
    {"SetNodeReplacesFirstWithThatName", R"({"a":1,"a":2})",
     [](TqelJSON& d) { d.SetNode("a", std::make_shared<TqelObjectJSON>("c", qelJSONNumber, "9")); },
     R"({"c":9,"a":2})"},
    {"SetNodeWithUnknownNameDoesNothing", R"({"a":1})",
     [](TqelJSON& d) { d.SetNode("b", std::make_shared<TqelObjectJSON>("c", qelJSONNumber, "9")); }, R"({"a":1})"},
    {"SetItemReplacesInRange", "[1,2]",
     [](TqelJSON& d) {
         // Only this first call changes anything. With two elements, index 2 is one past the end
         // and -1 lies before the start, and the null for index 0 leaves the 1 in place.
         d.SetItem(1, std::make_shared<TqelObjectJSON>("", qelJSONString, "x"));
         d.SetItem(2, std::make_shared<TqelObjectJSON>("", qelJSONString, "y"));
         d.SetItem(-1, std::make_shared<TqelObjectJSON>("", qelJSONString, "y"));
         d.SetItem(0, nullptr);
     },
     R"([1,"x"])"},
    {"MemberSetNodeActsOnNestedDocument", R"({"o":{"a":1}})",
     [](TqelJSON& d) { d.Node("o")->SetNode("a", std::make_shared<TqelObjectJSON>("a", qelJSONBoolean, "true")); },
     R"({"o":{"a":true}})"},
    {"UndefinedMemberLeavesNoDoubledComma", "[1,2,3]", [](TqelJSON& d) { d.Item(1)->SetJSONType(qelJSONUndefined); },
     "[1,3]"},
    {"DecimalCommaWrittenAsPoint", "", [](TqelJSON& d) { d.AddPair("n", "x")->SetJSONType(qelJSONNumber); d.Node("n")->SetValue("1,5"); },
     R"({"n":1.5})"},
    {"ClearedMemberWritesEmptyObject", R"({"o":{"a":1}})", [](TqelJSON& d) { d.Node("o")->Clear(); }, R"({"o":{}})"},
    {"ClearedDocument", R"({"o":{"a":1}})", [](TqelJSON& d) { d.Clear(); }, "{}"},
};

class JSONBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(JSONBuild, WritesCompactText) {
    const BuildCase& c = GetParam();
    auto doc = Doc(c.Start);
    c.Build(*doc);
    EXPECT_EQ(doc->Text(), c.Written);
}

INSTANTIATE_TEST_SUITE_P(Cases, JSONBuild, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JSONBuildMembers, AddReturnsTheReusedMember) {
    auto doc = Doc(R"({"extra":{"n":1}})");
    auto extra = doc->Node("extra");
    EXPECT_EQ(doc->AddObject("extra", ""), extra);
    // A string pair added under the name of an object member still hands back that member; the
    // count below shows that nothing was appended.
    EXPECT_EQ(doc->AddPair("extra", "x"), extra);
    EXPECT_EQ(doc->Count(), 1);
    auto added = doc->AddPair("new", true);
    EXPECT_EQ(doc->Count(), 2);
    EXPECT_EQ(doc->Item(1), added);
}

// A string gives its bare text without quotes, while an object or array gives the compact JSON of
// its whole subtree.
TEST(JSONBuildMembers, ValueOfNestedMembersIsTheirText) {
    auto doc = Doc(R"(["open-room",{"sessionid":"r1","extra":{}},[1,{"a":[]}]])");
    ASSERT_EQ(doc->Count(), 3);
    EXPECT_EQ(doc->Item(0)->Value(), "open-room");
    EXPECT_EQ(doc->Item(1)->Value(), R"({"sessionid":"r1","extra":{}})");
    EXPECT_EQ(doc->Item(2)->Value(), R"([1,{"a":[]}])");
}

TEST(JSONBuildMembers, HeldMemberOutlivesItsDocument) {
    IqelObjectJSON member;
    {
        // This handle goes out of scope at the closing brace, so the member alone must keep its
        // nested content alive.
        auto doc = Doc(R"({"o":{"a":"b"}})");
        member = doc->Node("o");
    }
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Node("a")->Value(), "b");
}

TEST(JSONBuildMembers, NodeOnScalarCreatesObjectKind) {
    auto doc = Doc(R"({"m":"v","l":[]})");
    auto m = doc->Node("m");
    EXPECT_FALSE(m->HasJSONObject());
    // The lookup finds nothing, yet asking for a nested member turns the string member into an
    // object. The check before it must therefore come first, while the member is still a plain
    // string.
    EXPECT_EQ(m->Node("x"), nullptr);
    EXPECT_TRUE(m->HasJSONObject());
    EXPECT_EQ(m->JSONType(), qelJSONObject);
    EXPECT_EQ(doc->Node("l")->Item(0), nullptr);
    EXPECT_EQ(doc->Node("l")->JSONType(), qelJSONList);
    // A list member made without content gets its nested document on demand, and that document
    // must be flagged as an array or it would write braces.
    auto list = std::make_shared<TqelObjectJSON>("l", qelJSONList);
    EXPECT_TRUE(list->JSONObject()->IsArray());
}

// ----------------------------------------------------------------------------------------
// Escaping

struct EscapeCase {
    const char* Name;
    std::string Input;
    std::string Escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.Name; }

// OtherControls passes its length because the first byte is zero, where a C string would end.
// "a\xFF" "b" is split because b would otherwise be read as a further hex digit. A code point
// beyond the BMP is written as two halves: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// 0x3D give D83D and lower ten bits 0x200 give DE00. In the ill-formed inputs each bad byte gives
// its own replacement, so E2 82 gives two.
const std::vector<EscapeCase> kEscapeCases = {
    {"PlainAscii", "abc XYZ 09~", "abc XYZ 09~"},
    {"ShortForms", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
    {"OtherControls", std::string("\x00\x01\x07\x0B\x0E\x1F", 6), R"(\u0000\u0001\u0007\u000B\u000E\u001F)"},
    {"QuoteSlashBackslash", R"("/\)", R"(\"\/\\)"},
    {"DeleteCopied", "\x7F", "\x7F"},
    {"LatinSmallEWithAcute", "\xC3\xA9", R"(\u00E9)"},
    {"EuroSign", "\xE2\x82\xAC", R"(\u20AC)"},
    {"BeyondTheBMPGivesSurrogates", "\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
    {"InvalidByteGivesReplacement", "a\xFF" "b", R"(a\uFFFDb)"},
    {"TruncatedSequenceGivesReplacement", "\xE2\x82", R"(\uFFFD\uFFFD)"},
    {"OverlongGivesReplacement", "\xC0\xAF", R"(\uFFFD\uFFFD)"},
    {"EncodedSurrogateGivesReplacement", "\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},
};

class JSONEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JSONEscape, EscapesNewNamesAndStringValues) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(EscapeJSONString(c.Input), c.Escaped);
    auto doc = Doc();
    doc->SetEscapeStrings(true);
    // One input serves as both name and value. QuoteSlashBackslash begins with a quote but does
    // not end with one, so it is still taken as plain text and not as an already quoted string.
    doc->AddPair(c.Input, c.Input);
    EXPECT_EQ(doc->Text(), "{\"" + c.Escaped + "\":\"" + c.Escaped + "\"}");
}

INSTANTIATE_TEST_SUITE_P(Cases, JSONEscape, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(JSONEscape, UnescapeGivesBackWhatWasEscaped) {
    const EscapeCase& c = GetParam();
    // Ill-formed input comes back as the replacements the escape made of it.
    if (c.Escaped.find("FFFD") == std::string::npos) {
        EXPECT_EQ(UnescapeJSONString(c.Escaped), c.Input);
    }
    EXPECT_EQ(EscapeJSONString(UnescapeJSONString(c.Escaped)), c.Escaped);
}

TEST(JSONUnescape, ResolvesEveryEscapeAndSurvivesBrokenOnes) {
    const struct {
        std::string Raw, Text;
    } cases[] = {
        {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\uD83Dx)", "\xEF\xBF\xBDx"},            // lone high surrogate
        {R"(\uDE00)", "\xEF\xBF\xBD"},              // lone low surrogate
        {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},    // high surrogate before a non-surrogate
        {R"(\u12)", "u12"},                         // too few digits: the escaped character stays
        {R"(\q\')", "q'"},
        {R"(ends with \)", R"(ends with \)"},
        {R"(two \\)", R"(two \)"},
    };
    for (const auto& c : cases) EXPECT_EQ(UnescapeJSONString(c.Raw), c.Text) << c.Raw;
}

TEST(JSONEscapeStrings, EscapedTextReadsBackAsTheSameRawValue) {
    auto doc = Doc();
    doc->SetEscapeStrings(true);
    // The value ends in one backslash, written as two right before the closing quote; the reader
    // must not take that quote as escaped.
    const std::string nasty = "ends with a backslash \\";
    doc->AddPair("k\"", nasty);
    // Written unescaped, this value would close its string and open a member named injected. The
    // count of 2 and the failing lookup below show that it stayed text.
    doc->AddPair("after", "x\"},{\"injected\":1");
    auto back = Doc();
    ASSERT_TRUE(back->Read(doc->Text()));
    ASSERT_EQ(back->Count(), 2);
    // Reading leaves escapes as they are, so the value equals the escaped form and not the
    // original string.
    EXPECT_EQ(back->Item(0)->Value(), EscapeJSONString(nasty));
    EXPECT_EQ(back->Item(1)->Value(), EscapeJSONString("x\"},{\"injected\":1"));
    EXPECT_EQ(back->Node("injected"), nullptr);
}

TEST(JSONEscapeStrings, ReuseFindsTheEscapedNameAndEscapesTheValue) {
    auto doc = Doc();
    doc->SetEscapeStrings(true);
    auto first = doc->AddPair("a\"b", "1");
    // The second add must look for the name in the form the first one kept, or a second member
    // would appear.
    EXPECT_EQ(doc->AddPair("a\"b", "say \"x\""), first);
    EXPECT_EQ(doc->Count(), 1);
    EXPECT_EQ(doc->Text(), R"({"a\"b":"say \"x\""})");
}

TEST(JSONEscapeStrings, EmbeddedJSONIsNeitherEscapedNorQuoted) {
    auto doc = Doc();
    doc->SetEscapeStrings(true);
    // The slash tells the two apart: escaping would write it as \/, while embedded text keeps it
    // plain.
    doc->AddPair("j", R"({"a":"/"})");
    EXPECT_EQ(doc->Text(), R"({"j":{"a":"/"}})");
}

TEST(JSONEscapeStrings, NotAppliedToOtherKinds) {
    auto doc = Doc();
    doc->SetEscapeStrings(true);
    doc->AddObject("o", R"({"a/b":"c/d"})");
    doc->AddPair("n", 2.5);
    EXPECT_EQ(doc->Text(), R"({"o":{"a/b":"c/d"},"n":2.5})");
}

} // namespace
