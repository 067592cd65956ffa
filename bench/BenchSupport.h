#pragma once
// Small pieces the load tools share.
#include <sys/resource.h>

namespace qel::bench {

// Many connections need many descriptors: take the hard limit as the soft one.
inline void RaiseFileLimit()
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

} // namespace qel::bench
