#include "platform/http/UploadFileName.h"

#include "platform/core/AtomicFileWriter.h"
#include "platform/core/TextMatch.h"
#include "platform/http/FileBodySink.h"
#include "platform/http/HeaderParameters.h"

#include <algorithm>

namespace qel::platform::http {

namespace {

constexpr std::size_t kMaxFileNameBytes = 255; // NAME_MAX on Linux file systems

bool IsControl(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool EndsText(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && core::SameText(text.substr(text.size() - suffix.size()), suffix);
}

} // namespace

std::string FileNameFromPartHeaders(std::string_view headerText)
{
    for (std::size_t at = 0; at <= headerText.size();) {
        std::size_t end = headerText.find("\r\n", at);
        if (end == std::string_view::npos)
            end = headerText.size();
        const std::string_view line = headerText.substr(at, end - at);
        at = end + 2;
        if (!core::ContainsText(line, "filename="))
            continue;
        std::string name = HeaderParameter(line, "filename").value_or("");
        std::erase(name, '"');
        return name;
    }
    return {};
}

std::optional<std::string> SafeUploadName(std::string_view suppliedName)
{
    if (std::any_of(suppliedName.begin(), suppliedName.end(), IsControl))
        return std::nullopt;
    const auto slash = suppliedName.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? suppliedName : suppliedName.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileNameBytes)
        return std::nullopt;
    if (EndsText(name, kStoredBodySuffix) || EndsText(name, core::kTemporaryFileSuffix))
        return std::nullopt;
    return std::string(name);
}

} // namespace qel::platform::http
