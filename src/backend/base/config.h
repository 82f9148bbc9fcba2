#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vestral {

inline constexpr std::uint16_t k_agent_port = 9980;

// The local agent's own address as a web origin: "http://127.0.0.1:{port}".
std::string agent_origin(std::uint16_t port = k_agent_port);
inline constexpr const char* k_app_version = "1.0.20";
inline constexpr const char* k_device_platform = "linux";

// Every outside address the program talks to. The defaults are the public
// hosts; the environment (VESTRAL_*) overrides them for tests and staging, and
// tests may also replace the whole table in-process.
struct Endpoints {
    std::string service_url;   // Orbenna base, no trailing slash
    // Where the page learns the computer's public IP address (the page alone
    // calls it; the programs put it into the config.js they serve).
    std::string ip_lookup_url;
    std::string telegram_api;  // scheme://host[:port], no trailing slash
    std::string max_api;
    std::string vk_api;
    std::string dzen_api;
    std::string youtube_api;
    std::string threads_api;
    std::string tilda_api;
    std::string ca_file;  // extra PEM trust anchor; empty: system store only
    // The peer a UDP socket is connected to (nothing is sent) to learn which
    // local address the default route uses; "host:port".
    std::string lan_probe = "8.8.8.8:80";
};

// Built-in defaults with the VESTRAL_* environment overrides applied.
Endpoints endpoints_from_environment();

// The table in force (a copy; safe from any thread).
Endpoints endpoints();

// Replaces the table in force (tests).
void set_endpoints(Endpoints table);

// Delays of the pull loop; tests shorten them.
struct PullTiming {
    std::chrono::milliseconds first_delay{5000};
    std::chrono::milliseconds interval{120000};
    // Each request of a cycle (the poll, each report) must connect within
    // this, and ends when no byte moves for as long (waiting for the answer
    // to begin included); curl counts the latter in whole seconds.
    std::chrono::milliseconds request_timeout{30000};
    // The longest a whole request may take: room for the largest poll answer
    // the loop reads (160 MiB) at about 91 KiB/s (0.75 Mbit/s).
    std::chrono::milliseconds answer_limit{30 * 60 * 1000};
};
PullTiming pull_timing();
void set_pull_timing(PullTiming timing);

}  // namespace vestral
