#include "KeyFileMode.h"

#include <cstdio>

namespace vantorel {

std::string KeyFileWarning(const std::filesystem::path& aKeyFile)
{
    using std::filesystem::perms;
    std::error_code error;
    const perms mode = std::filesystem::status(aKeyFile, error).permissions();
    if (error || (mode & (perms::group_all | perms::others_all)) == perms::none)
        return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & perms::mask));
    return "#Warning: key file " + aKeyFile.string() + " is open to group or others (mode " + octal +
           "); run chmod 600 " + aKeyFile.string();
}

} // namespace vantorel
