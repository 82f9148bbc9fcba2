#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

using Json = nlohmann::json;

// What goes back to the page: a value (the promise resolves) or an error
// text (it rejects).
using Answer = std::variant<Json, std::string>;

// The one-shot answer of a command call. Copies share the call; the first
// answer wins and later ones are dropped. It may be answered from any thread:
// the answer reaches the page through the main loop. A call that loses its
// last copy unanswered is rejected, so a page never waits for nothing.
class Resolver {
public:
    using Deliver = std::function<void(Answer)>;

    explicit Resolver(Deliver deliver);

    void resolve(Json value) const;
    void reject(std::string error) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// One command call from a page.
struct Invoke {
    std::string command;
    Json args;  // an object whose members are the argument names
    Resolver resolver;

    // The argument as a text; missing, null or another kind is an error that
    // names the argument and the command.
    std::expected<std::string, std::string> string_arg(std::string_view name) const;
    // The same, but missing or null gives none.
    std::expected<std::optional<std::string>, std::string> optional_string_arg(std::string_view name) const;
};

// The program's command handler: true when it took the call (and answers it,
// now or later), false when it knows no such command.
using InvokeHandler = std::function<bool(const Invoke&)>;

}  // namespace shell
