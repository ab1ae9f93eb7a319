#pragma once

#include <functional>
#include <string>

// Runs Work to its end without holding up the window: called on the GUI thread, Work runs on a
// thread of its own while the GUI thread goes on with its events, and the call returns when Work
// has ended; on any other thread Work simply runs there. Work must not throw: nothing thrown
// crosses a thread. False when no thread could be started for it (Work has not run then), and
// Failure, when given, says why.
bool RunOffGuiThread(const std::function<void()>& Work, std::string* Failure = nullptr);
