/*
 * Looks up a file's permission bits and words a warning that includes the command to close them.
 */
#include "KeyFileMode.h"

#include <cstdio>

namespace vantorel {

std::string KeyFileWarning(const std::filesystem::path& aKeyFile)
{
    using std::filesystem::perms;
    std::error_code error;
    // Follows symbolic links, so the target's mode is judged.
    const auto status = std::filesystem::status(aKeyFile, error);
    const perms mode = status.permissions();
    // Mode 0640 leaves 040 and warns; 0600 leaves nothing.
    if (error || status.type() != std::filesystem::file_type::regular ||
        (mode & (perms::group_all | perms::others_all)) == perms::none)
        return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & perms::mask));
    return "#Warning: key file " + aKeyFile.string() + " is open to group or others (mode " + octal +
           "); run chmod 600 " + aKeyFile.string();
}

} // namespace vantorel
