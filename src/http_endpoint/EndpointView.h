#pragma once

// What the local endpoint shows in the window.
class EndpointView {
public:
    virtual ~EndpointView() = default;
    // A command done puts the exchange step shown back to Idle. Callable from any thread.
    virtual void ShowExchangeIdle() = 0;
};
