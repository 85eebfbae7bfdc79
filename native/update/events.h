#pragma once
// How the update engine reaches the page: named events with a JSON payload,
// delivered to every window. The shell implements it.
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"

namespace qm {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Safe to call from any thread. An error carries the shell's own text.
    virtual Result<void> emit(const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace qm
