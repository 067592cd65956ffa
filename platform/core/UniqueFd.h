#pragma once
// A file descriptor with one owner; closed when the owner goes.
#include <unistd.h>

#include <utility>

namespace qel::platform::core {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : FFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.FFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return FFd; }
    explicit operator bool() const { return FFd >= 0; }
    void Reset(int fd = -1)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
    }
    // Closes now and reports close's verdict (0, or -1 with errno), as a write error may only
    // show here.
    int Close() { return FFd >= 0 ? ::close(std::exchange(FFd, -1)) : 0; }

private:
    int FFd = -1;
};

} // namespace qel::platform::core
