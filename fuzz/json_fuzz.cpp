// libFuzzer target for the JSON reader. Besides not crashing, it checks that what was read
// writes back as text that reads again to the same text, and that escaped strings survive
// a write and a read unchanged.
#include "qelJSON.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool aCondition) {
    if (!aCondition) std::abort();
}

// Touches every member the way the signaling server does.
void Walk(const qel::IqelJSON& aDoc) {
    for (std::int32_t i = 0; i < aDoc->Count(); ++i) {
        auto m = aDoc->Item(i);
        Check(m != nullptr);
        (void)m->Value();
        (void)aDoc->Node(m->Name());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    const std::string_view text(reinterpret_cast<const char*>(aData), aSize);

    auto doc = std::make_shared<qel::TqelJSON>();
    const bool ok = doc->Read(text);
    Walk(doc);
    const std::string once = doc->Text();

    // Whatever was kept, complete or not, is compact JSON that reads back to itself.
    auto again = std::make_shared<qel::TqelJSON>();
    Check(again->Read(once));
    Check(again->Text() == once);
    (void)ok;

    // An escaped string value comes back as the same stored text.
    if (!text.empty() && text.front() != '{' && text.front() != '[') {
        auto built = std::make_shared<qel::TqelJSON>();
        built->SetEscapeStrings(true);
        built->AddPair(text, text);
        auto back = std::make_shared<qel::TqelJSON>();
        Check(back->Read(built->Text()));
        Check(back->Count() == 1 && back->Item(0)->Value() == qel::EscapeJSONString(text));
    }
    return 0;
}
