/*
 * Carries each command's one answer through a State that every copy of a Resolver shares. The
 * first resolve or reject is delivered and later ones are dropped. If the last copy goes away with
 * nothing delivered, an error is delivered in its place. Invoke's helpers read string arguments
 * from the JSON object and turn each problem into a message that names both the command and the
 * key.
 */
#include "shell/command.h"

#include <atomic>
#include <utility>

namespace shell {

struct Resolver::State {
    explicit State(Deliver deliver) : deliver(std::move(deliver)) {}
    ~State()
    {
        // exchange sets the flag and returns its old value in one step, so of two answers arriving
        // together only the first delivers.
        if (!answered.exchange(true)) {
            deliver(std::string("the command gave no answer"));
        }
    }

    void answer(Answer value)
    {
        if (!answered.exchange(true)) {
            deliver(std::move(value));
        }
    }

    Deliver deliver;
    std::atomic<bool> answered{false};
};

// Copies of a Resolver share this one State, so the "no answer" error is delivered only when the
// last copy is destroyed unanswered.
Resolver::Resolver(Deliver deliver) : m_state(std::make_shared<State>(std::move(deliver))) {}

void Resolver::resolve(Json value) const
{
    m_state->answer(std::move(value));
}

void Resolver::reject(std::string error) const
{
    m_state->answer(std::move(error));
}

namespace {

std::string argument_error(std::string_view command, std::string_view name, std::string_view problem)
{
    std::string text = "invalid args `";
    text.append(name).append("` for command `").append(command).append("`: ").append(problem);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> Invoke::optional_string_arg(std::string_view name) const
{
    if (!args.is_object()) {
        return std::unexpected(argument_error(command, name, "the arguments are not an object"));
    }
    const auto found = args.find(name);
    // A key set to null counts as absent, so an optional argument may be left out or passed as
    // null.
    if (found == args.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return std::unexpected(
            argument_error(command, name, std::string("expected a string, got ") + found->type_name()));
    }
    return found->get<std::string>();
}

std::expected<std::string, std::string> Invoke::string_arg(std::string_view name) const
{
    auto value = optional_string_arg(name);
    if (!value) {
        return std::unexpected(value.error());
    }
    // The outer result holds a value but the optional is empty, meaning the key was missing or
    // null, which a required argument does not allow.
    if (!*value) {
        return std::unexpected(argument_error(command, name, "missing required key"));
    }
    return std::move(**value);
}

}  // namespace shell
