// Times single reads of one entry of the OS secret store, the unit cost that
// GET /status pays for every channel it inspects.
#include "backend/security_service/secret_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    const char* account = argc > 1 ? argv[1] : "telegram_1";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<double> samples;
    samples.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto entry = vestral::open_keyring_entry(account);
        if (!entry) {
            std::fprintf(stderr, "%s\n", entry.error().description.c_str());
            return 1;
        }
        auto value = entry->get_password();
        if (!value) {
            std::fprintf(stderr, "%s\n", value.error().description.c_str());
            return 1;
        }
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("%.3f\n", samples[samples.size() / 2]);
    return 0;
}
