#pragma once

#include "backend/base/result.h"
#include "backend/json/writer.h"
#include "backend/security_service/secret_store.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace vestral {

// The registration body; written with its members in this order.
struct AgentRegisterRequest {
    std::string device_id;
    std::string webhook_url;
    std::string platform;
    std::string app_version;
};

json::Ordered to_json(const AgentRegisterRequest& request);

// Tells the service that this device runs the agent, with the stored session
// token. Gives the service's answer on a 2xx status (and records the success
// in device.json), else an error text; a request that failed or was refused
// records last_register_ok false.
// `caller` says who asked: a person (the session route), or nobody at that
// moment (the registration at start and the pull loop's retry), whose store
// calls then ask to unlock the keyring only as background work may.
boost::asio::awaitable<Result<json::Value>> register_device(std::uint16_t port,
                                                            StoreCaller caller = StoreCaller::Person);

// One registration attempt (at the agent's start, and by the pull loop while
// the device is not registered); prints its outcome.
boost::asio::awaitable<void> device_registration_task(std::uint16_t port);

}  // namespace vestral
