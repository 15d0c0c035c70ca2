// korvane-seg --bids: every selected T1w image of a BIDS dataset into a
// derivatives folder, images already done with the same settings skipped,
// then the study's volume table and QC page.
//
// Per image the outputs appear one by one under their final names, each
// complete (written atomically), the JSON sidecar last: an image without a
// sidecar recording this run's settings is redone by the next run. When an
// image fails, whatever it had written is removed, and the others still
// run. A run opens none of the outputs it writes for reading: the sidecar's
// digests are taken from the bytes as they are written, and the table's
// rows of this run's images come from memory.
#pragma once

#include "study/study_request.h"

namespace korv {

// Returns the exit status as for files: 0 all done, 1 some failed. Throws
// StudyInputError (study_error.h, its message printable) for a request the
// dataset refutes before anything is written: an image that is not one of
// its images, labels that name none of its folders, an output folder among
// its raw files.
int run_bids(const StudyRequest& req);

}  // namespace korv
