#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vestral {

// One post to publish: from the UI's POST /publish or built from a service task.
struct PublishRequest {
    std::string publish_id;
    std::string title;
    std::string text;
    std::optional<std::string> summary;
    std::optional<std::vector<std::string>> media;
    std::vector<std::string> platforms;
    std::optional<std::string> scheduled_time;
};

}  // namespace vestral
