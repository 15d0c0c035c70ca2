/*
 * Applies one host setting through the setter in its option table row, and finds the host key
 * nearest to a misspelt one.
 */
#include "core/option_rules.h"

#include <algorithm>
#include <vector>

#include "core/option_table.h"

namespace korv {
namespace {

// Edit distance (insertions, deletions, substitutions).
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // Here row[j] is still the previous row's value and row[j - 1] already this row's, so
            // one row is enough. "tmp" against "tpm" gives 2, since a swap counts as two edits.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Of equally near keys the one the host reads first wins.
const char* nearest_option_key(const std::string& key) {
    const char* nearest = nullptr;
    size_t best = 0;
    for (const OptionRow& row : option_table()) {
        // Rows the host cannot set must not be suggested to it.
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
    if (const OptionRow* row = host_option(key)) row->set(opts, value);
}

}  // namespace korv
