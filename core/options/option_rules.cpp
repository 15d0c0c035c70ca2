/*
 * Looks up host keys in the option table, either to suggest the closest one or to run its setter.
 */
#include "core/options/option_rules.h"

#include "core/base/edit_distance.h"
#include "core/options/option_table.h"

namespace korv {

// Of equally near keys the one the host reads first wins.
const char* nearest_option_key(const std::string& key) {
    const char* nearest = nullptr;
    size_t best = 0;
    for (const OptionRow& row : option_table()) {
        // Rows such as out_classes are no host keys, so they are not suggested.
        if (row.host == HostKind::kNone) continue;
        const size_t d = edit_distance(key, row.name);
        if (nearest == nullptr || d < best) {
            nearest = row.name;
            best = d;
        }
    }
    return nearest;
}

void apply_option(Opts& opts, const std::string& key, const OptionValue& value) {
    // No null test on set: the one row without a setter is kNone, which host_option skips.
    if (const OptionRow* row = host_option(key)) row->set(opts, value);
}

}  // namespace korv
