#pragma once

// A stand-in Secret Service on a private D-Bus daemon of its own: one
// collection, the `default` alias's, that starts locked and holds no item.
// Like KeePassXC's, its search of a locked collection never answers (the
// real one opens an unlock window of its own meanwhile). Its unlock goes
// through a prompt that either refuses at once or waits until the test
// answers it (or the client dismisses it). It counts what it was asked.

#include <cstddef>
#include <memory>
#include <string>

namespace vestral::test_support {

class SecretServiceStandIn {
public:
    enum class PromptAnswer { RefuseAtOnce, Wait };

    explicit SecretServiceStandIn(PromptAnswer answer);
    ~SecretServiceStandIn();
    SecretServiceStandIn(const SecretServiceStandIn&) = delete;
    SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;

    // The private bus, for DBUS_SESSION_BUS_ADDRESS.
    const std::string& bus_address() const;
    std::string collection_path() const;

    std::size_t searches() const;
    std::size_t prompts() const;
    std::size_t dismissals() const;
    // Whether a prompt is up, waiting for an answer.
    bool prompt_waiting() const;
    // Answers the prompt that is up as the person would by unlocking.
    void unlock_from_prompt();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace vestral::test_support
