#pragma once
// A failure of the browser or of the DevTools conversation with it.

#include <string>

namespace platform::cdp {

struct Error {
    enum class Kind {
        Launch,      // the browser could not be started
        Closed,      // the browser went away (crashed, killed, closed its pipe)
        Timeout,     // no answer or event within the time allowed
        Protocol,    // the browser answered a command with an error, or sent something unreadable
        Script,      // an evaluated script threw
        Navigation,  // the page's own document (or a redirect of it) could not be loaded
    };
    Kind kind;
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const;
};

}  // namespace platform::cdp
