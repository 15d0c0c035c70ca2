// The inference spacing of a call whose caller names none: the spacing the
// models were trained at, as they declare it in their ONNX metadata entry
// "spacing_mm" (millimetres, e.g. "1" or "0.75").
#pragma once

#include "core/models/model_set.h"
#include "core/options/options.h"

namespace korv {

// Runs once the call's model set is read. A spacing the caller gave
// (opts.spacing_given) always stands. Otherwise, by what each member
// declares (ModelFile::declared_spacing, core/models/model_set.h):
//   every model declares the same spacing, a finite number > 0 as
//     std::from_chars reads it ("1" and "1.0" are the same)
//                    -> opts.spacing becomes it, with the console line
//                       "[spacing]  1 mm, declared by the models"
//   no model declares one
//                    -> opts.spacing stays, silently
//   the models differ (a spacing, another or none), or one declares a value
//   that is not a spacing ("1 mm", "0", "nan")
//                    -> opts.spacing stays, with one warning naming the
//                       files and values and the spacing used
void adopt_model_spacing(Opts& opts, const ModelSet& models);

}  // namespace korv
