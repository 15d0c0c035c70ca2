// A request the study layer refuses before it segments anything: a dataset
// selection that names nothing there, an output folder among the raw files,
// an output that would overwrite an input. The front end reports it as a
// problem of the command line it was built from (korvane-seg: exit status 2).
#pragma once

#include <stdexcept>

namespace korv {

class StudyInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace korv
