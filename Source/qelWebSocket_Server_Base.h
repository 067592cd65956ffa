#pragma once
// The server side of the component chain: registry, channels and watchdog settings.
#include "qelWebSocket_Classes.h"

namespace qel {

class TqelWSComponent_Server : public TqelWSComponent {
public:
    TqelWSComponent_Server() { FExtensions.SetMode(appServer); }

    TqelWSOptimization_Options& Optimizations() { return FOptimizations; }
    void SetOptimizations(const TqelWSOptimization_Options& aValue) { FOptimizations = aValue; }
    TqelWSWatchDogServer_Options& WatchDog() { return FWatchDog; }
    void SetWatchDog(const TqelWSWatchDogServer_Options& aValue) { FWatchDog = aValue; }

protected:
    TqelWSOptimization_Options FOptimizations;
    TqelWSWatchDogServer_Options FWatchDog;
};

} // namespace qel
