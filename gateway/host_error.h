// A host-argument problem with its error identifier ("korvane:" + topic).
// Thrown inside the gateway and turned into a host error once, at the top.
#pragma once

#include <stdexcept>
#include <string>

namespace korv {

class HostError : public std::runtime_error {
public:
    HostError(const char* id, const std::string& message) : std::runtime_error(message), id_(id) {}
    const char* id() const { return id_; }

private:
    const char* id_;
};

}  // namespace korv
