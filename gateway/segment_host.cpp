#include "gateway/segment_host.h"

#include <stdexcept>

namespace korv {

void segment_host_image(HostCall& call) {
    (void)call;
    throw std::runtime_error("segmentation is not available in this build of korvane");
}

}  // namespace korv
