// index.html of a derivatives folder: every image's QC picture with its
// volumes and flags, flagged images first, so a reviewer starts with the
// results most likely to be wrong. Static HTML and CSS, no scripts; the
// pictures are linked by their paths relative to the folder.
#pragma once

#include <string>
#include <vector>

#include "study/study_table.h"

namespace korv {

// `columns`: the per-class column names of the table ("gm", "class_7").
std::string qc_index_html(std::vector<StudyRow> rows, const std::vector<std::string>& columns,
                          const std::string& title);

std::string html_escape(const std::string& text);

// A relative file path as a URL path: every byte but letters, digits,
// "-._~" and "/" percent-encoded, so that "#", "%", ":", tabs, newlines or
// bytes that are not UTF-8 in a file name still lead to that file.
std::string url_path_escape(const std::string& path);

}  // namespace korv
