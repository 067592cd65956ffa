// Hostile and cut-off input: every read ends in success or a clean failure.
#include "qelJSON.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qel;

namespace {

// A copy in a buffer of exactly its size, so a sanitizer build catches a read past the end.
class ExactBuffer {
public:
    explicit ExactBuffer(std::string_view aText) : FData(new char[aText.size() ? aText.size() : 1]) {
        std::memcpy(FData.get(), aText.data(), aText.size());
    }
    std::string_view View(std::size_t aLength) const { return {FData.get(), aLength}; }

private:
    std::unique_ptr<char[]> FData;
};

std::string Nest(int aLevels, std::string_view aOpen, std::string_view aInner, std::string_view aClose) {
    std::string text;
    for (int i = 0; i < aLevels; ++i) text += aOpen;
    text += aInner;
    for (int i = 0; i < aLevels; ++i) text += aClose;
    return text;
}

const std::vector<std::string> kValidInputs = {
    R"({"s":"a\"b\\","n":-12.50e+3,"b":True,"z":null,"o":{"p":[1,{"q":"\u00e9"}]},"e":[]})",
    R"(["open-room",{"sessionid":"r","extra":{"_room":{"isFull":false}}}])",
    "{\n# comment\n\"a\" : [ 1 , 2 , ] ,\n\"b\":\"x\\\\\"}",
    R"({"remoteUserId":"b","message":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},"sender":"a"})",
    "[[[[]]],{},\"\\u0041\",0]",
};

// Every cut-off prefix fails (the closing bracket is missing), and what it kept writes
// compact JSON that reads back to the same text.
TEST(JSONRobustness, EveryPrefixFailsCleanlyAndKeepsReadableText) {
    for (const auto& input : kValidInputs) {
        SCOPED_TRACE(input);
        ExactBuffer buffer(input);
        for (std::size_t n = 0; n < input.size(); ++n) {
            SCOPED_TRACE(n);
            auto doc = std::make_shared<TqelJSON>();
            ASSERT_FALSE(doc->Read(buffer.View(n)));
            const std::string kept = doc->Text();
            auto again = std::make_shared<TqelJSON>();
            ASSERT_TRUE(again->Read(kept)) << kept;
            EXPECT_EQ(again->Text(), kept);
        }
        auto doc = std::make_shared<TqelJSON>();
        EXPECT_TRUE(doc->Read(buffer.View(input.size())));
    }
}

// Writing is a fixed point: what was written reads back and writes the same text.
TEST(JSONRobustness, WrittenTextReadsBackUnchanged) {
    for (const auto& input : kValidInputs) {
        SCOPED_TRACE(input);
        auto doc = std::make_shared<TqelJSON>();
        ASSERT_TRUE(doc->Read(input));
        const std::string once = doc->Text();
        auto again = std::make_shared<TqelJSON>();
        ASSERT_TRUE(again->Read(once));
        EXPECT_EQ(again->Text(), once);
    }
}

struct DepthCase {
    const char* Name;
    std::string Text;
    bool Ok;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.Name; }

const std::vector<DepthCase> kDepthCases = {
    {"Arrays512Read", Nest(QEL_JSON_MAX_DEPTH, "[", "", "]"), true},
    {"Arrays513Fail", Nest(QEL_JSON_MAX_DEPTH + 1, "[", "", "]"), false},
    {"Objects512Read", "{" + Nest(QEL_JSON_MAX_DEPTH - 1, R"("a":{)", "", "}") + "}", true},
    {"Objects513Fail", "{" + Nest(QEL_JSON_MAX_DEPTH, R"("a":{)", "", "}") + "}", false},
    {"MixedDeepFail", "[" + Nest(QEL_JSON_MAX_DEPTH, R"({"a":[)", "", "]}") + "]", false},
    {"HundredThousandOpenArraysFail", std::string(100000, '['), false},
    {"HundredThousandOpenObjectsFail", Nest(100000, R"({"a":)", "", ""), false},
};

class JSONDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JSONDepth, NestingIsBounded) {
    auto doc = std::make_shared<TqelJSON>();
    EXPECT_EQ(doc->Read(GetParam().Text), GetParam().Ok);
    if (GetParam().Ok) {
        EXPECT_EQ(doc->Text(), GetParam().Text);
    }
    // What was kept of a failed read is bounded too, and writes without trouble.
    auto again = std::make_shared<TqelJSON>();
    EXPECT_TRUE(again->Read(doc->Text()));
}

INSTANTIATE_TEST_SUITE_P(Cases, JSONDepth, ::testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JSONRobustness, EveryByteValueAfterAPrefixEndsCleanly) {
    const std::vector<std::string> prefixes = {"", "{", R"({"a")", R"({"a":)", R"({"a":"\)", "[", "[1", "[1.", "[t", "#"};
    for (const auto& prefix : prefixes) {
        for (int b = 0; b < 256; ++b) {
            const std::string text = prefix + static_cast<char>(b);
            ExactBuffer buffer(text);
            auto doc = std::make_shared<TqelJSON>();
            const bool complete = text == "{}" || text == "[]" || text == "[1]";
            EXPECT_EQ(doc->Read(buffer.View(text.size())), complete) << prefix << " + " << b;
        }
    }
}

} // namespace
