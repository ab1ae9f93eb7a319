#pragma once

// What the signing commands see of the window: the verbose switch, which adds the data and the
// library's reasons to the journal.
class SigningView {
public:
    virtual ~SigningView() = default;
    // Callable from any thread.
    virtual bool Verbose() const = 0;
};
