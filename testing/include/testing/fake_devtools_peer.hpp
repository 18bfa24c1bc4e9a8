#pragma once
// A fake browser at the far end of a DevTools pipe, for tests that pin the exact commands a
// client sends. It answers every command on a thread of its own: from the handler registered for
// the method, else with an empty result, and records each command as received.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing {

struct DevtoolsReply {
    nlohmann::json result = nlohmann::json::object();
    std::optional<std::string> error;   // answered as {"error": {"code": -32000, "message": …}}
    std::vector<nlohmann::json> events;  // whole messages sent right after the answer
    bool silent = false;                 // no answer at all (a hung browser)
};

struct DevtoolsCommand {
    long id = 0;
    std::string method;
    std::string session_id;
    nlohmann::json params;
};

class FakeDevtoolsPeer {
public:
    using Handler = std::function<DevtoolsReply(const DevtoolsCommand&)>;

    FakeDevtoolsPeer();
    ~FakeDevtoolsPeer();
    FakeDevtoolsPeer(const FakeDevtoolsPeer&) = delete;
    FakeDevtoolsPeer& operator=(const FakeDevtoolsPeer&) = delete;

    // The client's end of the pipe, once; the caller owns it (Browser::attach takes it over).
    int take_client_fd();

    // Register before the client starts talking.
    void on(std::string method, Handler handler);

    std::vector<DevtoolsCommand> commands() const;
    std::vector<DevtoolsCommand> commands_of(std::string_view method) const;

    // Closes the pipe, as a crashed browser does.
    void hang_up();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// An event message, optionally in a session.
nlohmann::json devtools_event(std::string method, nlohmann::json params, std::string session_id = {});

}  // namespace testing
