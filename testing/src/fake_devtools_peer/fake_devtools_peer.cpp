/*
 * Plays the browser's side of a DevTools pipe over a socket pair. A thread started by the
 * constructor collects bytes, cuts them at NUL bytes into JSON commands, records each one, then
 * sends the handler's answer and any events. The test's thread registers handlers and reads the
 * record through the same mutex. The destructor stops and joins that thread before it closes the
 * descriptors.
 */
#include "testing/fake_devtools_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing {

// The mutex guards handlers, commands and stopping. The thread holds a shared pointer of its own
// to this state.
struct FakeDevtoolsPeer::State {
    int peer_fd = -1;
    int client_fd = -1;
    std::mutex mutex;
    std::map<std::string, Handler, std::less<>> handlers;
    std::vector<DevtoolsCommand> commands;
    std::thread thread;
    bool stopping = false;
};

namespace {

// Ends the message with the NUL that frames it. A stream socket may take only part of the text,
// hence the loop; MSG_NOSIGNAL turns a closed far end into an error, on which the rest is dropped,
// and not into a SIGPIPE.
void send_message(int fd, const nlohmann::json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

FakeDevtoolsPeer::FakeDevtoolsPeer() : state_(std::make_shared<State>()) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
    state_->peer_fd = pair[0];
    state_->client_fd = pair[1];
    state_->thread = std::thread([state = state_] {
        std::string buffer;
        for (;;) {
            pollfd wanted{state->peer_fd, POLLIN, 0};
            // The 50 ms limit lets an idle thread look at the stop flag regularly.
            if (::poll(&wanted, 1, 50) <= 0) {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
                continue;
            }
            char chunk[65536];
            ssize_t n = ::read(state->peer_fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // One read may bring several messages or part of one. From {"id":1}, a NUL and {"id"
            // the first 8 bytes are parsed, 9 are erased and 5 wait for the next read.
            for (auto end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0')) {
                auto message = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (!message.is_object()) continue;
                DevtoolsCommand command{message.value("id", 0L), message.value("method", ""),
                                        message.value("sessionId", ""), message.value("params", nlohmann::json::object())};
                Handler handler;
                {
                    // Recorded before the answer goes out, so a client that has its answer finds
                    // the command here. The handler is copied and called after the lock is
                    // released, so it may itself call commands() or on().
                    std::lock_guard lock(state->mutex);
                    state->commands.push_back(command);
                    if (auto it = state->handlers.find(command.method); it != state->handlers.end()) handler = it->second;
                }
                DevtoolsReply reply = handler ? handler(command) : DevtoolsReply{};
                // A silent reply also drops its events.
                if (reply.silent) continue;
                nlohmann::json answer = {{"id", command.id}};
                if (!command.session_id.empty()) answer["sessionId"] = command.session_id;
                if (reply.error) answer["error"] = {{"code", -32000}, {"message", *reply.error}};
                else answer["result"] = reply.result;
                send_message(state->peer_fd, answer);
                for (const auto& event : reply.events) send_message(state->peer_fd, event);
            }
        }
    });
}

FakeDevtoolsPeer::~FakeDevtoolsPeer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    ::shutdown(state_->peer_fd, SHUT_RDWR);
    // Joined before the close, so the descriptor cannot be closed, and its number reused, while
    // the thread still reads it.
    state_->thread.join();
    ::close(state_->peer_fd);
    if (state_->client_fd >= 0) ::close(state_->client_fd);
}

// A second call returns -1, and the destructor then leaves the descriptor to its new owner.
int FakeDevtoolsPeer::take_client_fd() { return std::exchange(state_->client_fd, -1); }

void FakeDevtoolsPeer::on(std::string method, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[std::move(method)] = std::move(handler);
}

std::vector<DevtoolsCommand> FakeDevtoolsPeer::commands() const {
    std::lock_guard lock(state_->mutex);
    return state_->commands;
}

std::vector<DevtoolsCommand> FakeDevtoolsPeer::commands_of(std::string_view method) const {
    std::vector<DevtoolsCommand> out;
    for (auto& c : commands())
        if (c.method == method) out.push_back(c);
    return out;
}

// Shuts the socket down without closing it: the client reads end of file, while the descriptor
// stays valid for the thread and the destructor.
void FakeDevtoolsPeer::hang_up() { ::shutdown(state_->peer_fd, SHUT_RDWR); }

nlohmann::json devtools_event(std::string method, nlohmann::json params, std::string session_id) {
    nlohmann::json event = {{"method", std::move(method)}, {"params", std::move(params)}};
    if (!session_id.empty()) event["sessionId"] = std::move(session_id);
    return event;
}

}  // namespace testing
