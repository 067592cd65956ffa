/*
 * Checks which texts the reader accepts and what the document holds afterwards. The table feeds
 * each input to a fresh document and compares both the result of Read and the text written back,
 * failed reads included, since a failure keeps the members completed before it. The remaining
 * tests read a document and look into it by position and by name, where a miss gives a null handle
 * rather than an error.
 */
#include "qelJSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;

namespace {

struct ReadCase {
    const char* Name;
    std::string Input;
    bool Ok;
    std::string Written; // the document's text after the read
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.Name; }

const std::vector<ReadCase> kReadCases = {
    // Scalars keep their text; Booleans and null are written in small letters.
    {"ScalarsKeepTheirText", R"({"s":"abc","n":12.50,"b":TRUE,"z":null})", true,
     R"({"s":"abc","n":12.50,"b":true,"z":null})"},
    {"LiteralsIgnoreCase", "[True,fAlSe,NULL]", true, "[true,false,null]"},
    {"WhitespaceDropped", "{ \t\r\n\f\"a\" :\n 1 ,\r\n \"b\" : [ 1 , 2 ] }", true, R"({"a":1,"b":[1,2]})"},
    {"LeadingBlanksBeforeObject", "  {\"a\":1}", true, R"({"a":1})"},
    {"LeadingBlanksBeforeArrayMakeAnObject", "  [1,2]", false, "{}"},
    {"CommentLineBeforeFirstMember", "{\n# \"x\":2 is not read\n\"a\":1}", true, R"({"a":1})"},
    {"CommentBetweenMembers", "{\"a\":1 # one\n,\"b\":2}", true, R"({"a":1,"b":2})"},
    {"CommentRunningToEndFails", "{\"a\":1 # no line end", false, R"({"a":1})"},
    {"HashInsideStringIsText", R"({"a":"#1"})", true, R"({"a":"#1"})"},
    {"VerticalTabIsNotWhitespace", "{\v\"a\":1}", false, "{}"},
    {"MissingCommaBetweenMembers", R"({"a":1 "b":2})", true, R"({"a":1,"b":2})"},
    {"MissingCommaBetweenElements", R"(["a" "b"{}])", true, R"(["a","b",{}])"},
    {"CommaBeforeClosingBrace", R"({"a":1,})", true, R"({"a":1})"},
    {"CommaBeforeClosingBracket", "[1,]", true, "[1]"},
    {"DoubleCommaFails", R"({"a":1,,"b":2})", false, R"({"a":1})"},
    {"LeadingCommaFails", "[,1]", false, "[]"},
    {"TextAfterValueIgnored", R"({"a":1} trailing {"b":2})", true, R"({"a":1})"},
    {"DuplicateNamesKept", R"({"a":1,"a":2})", true, R"({"a":1,"a":2})"},
    {"EmptyObject", "{}", true, "{}"},
    {"EmptyArray", "[]", true, "[]"},
    {"EmptyText", "", false, "{}"},
    {"NotJSON", "hello", false, "{}"},
    {"NestedObjectsAndArrays", R"({"o":{"p":[1,{"q":"r"},[]],"e":{}}})", true, R"({"o":{"p":[1,{"q":"r"},[]],"e":{}}})"},
    // Strings: raw text between the quotes, escapes untouched.
    {"EscapedQuoteKept", R"({"a":"say \"hi\""})", true, R"({"a":"say \"hi\""})"},
    {"UnicodeEscapeKept", R"({"a":"\u00e9\ud83d\ude00\n"})", true, R"({"a":"\u00e9\ud83d\ude00\n"})"},
    {"ShortUnicodeEscapeTakesTwo", R"(["\u12"])", true, R"(["\u12"])"},
    {"ShortUnicodeEscapeBeforeMoreText", R"(["\u"1] and more)", true, R"(["\u",1])"},
    {"RawUtf8Kept", "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", true, "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
    {"EscapedBackslashBeforeBrace", R"({"a":"x\\"})", true, R"({"a":"x\\"})"},
    {"EscapedBackslashBeforeComma", R"(["x\\",1])", true, R"(["x\\",1])"},
    {"EscapedBackslashBeforeBracket", R"(["x\\"])", true, R"(["x\\"])"},
    // After an escaped backslash a quote not followed by } ] or , belongs to the text.
    {"EscapedBackslashBeforeBlankContinues", R"({"a":"x\\" y","b":1})", true, R"({"a":"x\\" y","b":1})"},
    {"EscapedBackslashBeforeBlankSwallowsTheComma", R"({"a":"x\\" ,"b":1})", false, R"({"a":"x\\" ,"})"},
    {"EscapedBackslashBeforeColonEndsName", R"({"k\\":"v"})", true, R"({"k\\":"v"})"},
    {"EscapedBackslashBeforeBlankInNameContinues", R"({"k\\" :"v"})", false, "{}"},
    {"UnterminatedString", R"({"a":"abc)", false, "{}"},
    {"BackslashAtEnd", "{\"a\":\"\\", false, "{}"},
    {"UnquotedNameFails", "{a:1}", false, "{}"},
    {"MissingColonFails", R"({"a" 1})", false, "{}"},
    {"NameWithoutValueFails", R"({"a":})", false, "{}"},
    {"SingleQuotesFail", "{'a':1}", false, "{}"},
    // Numbers exactly as written.
    {"NumberForms", "[0,-0,+5,007,1.25,1e5,1E+5,-2.5e-3]", true, "[0,-0,+5,007,1.25,1e5,1E+5,-2.5e-3]"},
    {"NumberWithDotOnlyFails", "[1.]", false, "[]"},
    {"NumberWithEmptyExponentFails", "[1e]", false, "[]"},
    {"NumberWithSignOnlyFails", "[-]", false, "[]"},
    {"NumberStartingWithDotFails", "[.5]", false, "[]"},
    {"NumberDotExponentFails", "[1.e5]", false, "[]"},
    {"ShortLiteralAtEndFails", "[tru", false, "[]"},
    {"MisspelledLiteralFails", "[nul]", false, "[]"},
    // A failure keeps what was complete, nested members included.
    {"FailureKeepsCompletedMembers", R"({"a":1,"o":{"b":2,"c":)", false, R"({"a":1,"o":{"b":2}})"},
    {"FailureKeepsOpenArray", R"(["x",[1,2)", false, R"(["x",[1,2]])"},
};

class JSONRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JSONRead, ReadsAndWritesBack) {
    const ReadCase& c = GetParam();
    auto doc = std::make_shared<TqelJSON>();
    EXPECT_EQ(doc->Read(c.Input), c.Ok);
    EXPECT_EQ(doc->Text(), c.Written);
}

INSTANTIATE_TEST_SUITE_P(Cases, JSONRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JSONReadModel, ScalarMembersCarryNameKindAndText) {
    auto doc = std::make_shared<TqelJSON>();
    // FALSE and Null come back in small letters, while 12.50 keeps its trailing zero and the
    // escaped quote its backslash.
    ASSERT_TRUE(doc->Read(R"({"s":"a\"b","n":12.50,"b":FALSE,"z":Null,"o":{},"l":[]})"));
    struct Row { const char* Name; TqelJSONtype Type; std::string Value; };
    const std::vector<Row> rows = {
        {"s", qelJSONString, R"(a\"b)"}, {"n", qelJSONNumber, "12.50"}, {"b", qelJSONBoolean, "false"},
        {"z", qelJSONNull, "null"},      {"o", qelJSONObject, "{}"},   {"l", qelJSONList, "[]"},
    };
    // Stops here on a wrong count, since the loop pairs row i with member i.
    ASSERT_EQ(doc->Count(), static_cast<std::int32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].Name);
        auto m = doc->Item(static_cast<std::int32_t>(i));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Name(), rows[i].Name);
        EXPECT_EQ(m->JSONType(), rows[i].Type);
        EXPECT_EQ(m->Value(), rows[i].Value);
        // Holds because the six names differ: lookup by name returns the first match, so it must
        // be the very member found by position.
        EXPECT_EQ(doc->Node(rows[i].Name), m);
    }
}

TEST(JSONReadModel, ArrayElementsHaveEmptyNames) {
    auto doc = std::make_shared<TqelJSON>();
    ASSERT_TRUE(doc->Read(R"(["a",{"k":1}])"));
    EXPECT_TRUE(doc->IsArray());
    ASSERT_EQ(doc->Count(), 2);
    EXPECT_EQ(doc->Item(0)->Name(), "");
    EXPECT_EQ(doc->Item(1)->Name(), "");
    // Elements carry an empty name, but members of an object inside the array keep theirs.
    EXPECT_EQ(doc->Item(1)->Item(0)->Name(), "k");
}

TEST(JSONReadModel, ReadClearsThePreviousContentAndArrayFlag) {
    auto doc = std::make_shared<TqelJSON>();
    ASSERT_TRUE(doc->Read("[1,2,3]"));
    // The same document is read again: the three elements and the array flag must both go, or the
    // object would be written in brackets.
    ASSERT_TRUE(doc->Read(R"({"a":1})"));
    EXPECT_FALSE(doc->IsArray());
    EXPECT_EQ(doc->Count(), 1);
    // A failed read drops the old content as well; the document does not fall back to the member
    // read before.
    EXPECT_FALSE(doc->Read("garbage"));
    EXPECT_EQ(doc->Count(), 0);
}

TEST(JSONReadModel, NodeMatchesNamesExactlyAndFindsTheFirst) {
    auto doc = std::make_shared<TqelJSON>();
    ASSERT_TRUE(doc->Read(R"({"a":1,"A":2,"a":3})"));
    // Of the two members named a, the later one with the value 3 stays out of reach by name.
    EXPECT_EQ(doc->Node("a")->Value(), "1");
    EXPECT_EQ(doc->Node("A")->Value(), "2");
    EXPECT_EQ(doc->Node("b"), nullptr);
    EXPECT_EQ(doc->Node("a "), nullptr);
}

TEST(JSONReadModel, ItemOutsideTheListIsNone) {
    auto doc = std::make_shared<TqelJSON>();
    ASSERT_TRUE(doc->Read("[1,2]"));
    // With two elements, 2 is the first index past the end, and -1 shows that negative indexes do
    // not count from the back.
    for (std::int32_t i : {-1, 2, 3, 1000}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(doc->Item(i), nullptr);
    }
    // Index 1 is the last valid one; without this check a lookup that found nothing at all would
    // pass.
    EXPECT_NE(doc->Item(1), nullptr);
}

} // namespace
