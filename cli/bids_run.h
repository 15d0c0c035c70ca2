// korvane-seg --bids: every selected T1w image of a BIDS dataset into a
// derivatives folder, images already done with the same settings skipped,
// then the study's volume table and QC page.
//
// Per image the outputs appear one by one under their final names, each
// complete (written atomically), the JSON sidecar last: an image without a
// sidecar recording this run's settings is redone by the next run. When an
// image fails, whatever it had written is removed, and the others still
// run.
#pragma once

#include "cli/cli_args.h"

namespace korv {

// Exit status as for files: 0 all done, 1 some failed, 2 a command-line
// problem found on the dataset (an INPUT that is not one of its images).
int run_bids(const CliRequest& req);

}  // namespace korv
