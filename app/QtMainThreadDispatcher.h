#pragma once
// Main-thread dispatch on Qt's event loop.
#include "platform/gui/MainThreadDispatcher.h"

namespace vantorel {

class QtMainThreadDispatcher final : public qel::platform::gui::MainThreadDispatcher {
public:
    void Queue(Procedure fn) override;
    void Synchronize(Procedure fn) override;
    bool IsMainThread() const override;
    void ProcessPending() override;
};

} // namespace vantorel
