// A caller's input or option that the segmentation refuses, tagged with the
// topic it concerns ("patch", "affine", "spacing", ...). Front ends report
// the topic: the host as the error identifier "korvane:<topic>", the command
// line as a usage error or a failed input.
#pragma once

#include <stdexcept>
#include <string>

namespace korv {

class InputError : public std::runtime_error {
public:
    InputError(std::string topic, const std::string& message)
        : std::runtime_error(message), topic_(std::move(topic)) {}
    const std::string& topic() const { return topic_; }

private:
    std::string topic_;
};

}  // namespace korv
