/*
 * Renders the study's rows as one HTML page with its style inline: a summary line, then one card
 * per image with its flags, picture and volumes. Rows are sorted first so that the cards needing
 * attention come at the top. Text taken from the rows passes through html_escape and picture links
 * through url_path_escape, since file names may hold characters that mean something in HTML or in
 * a URL.
 */
#include "study/qc_index.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace korv {
namespace {

// One decimal, so a class of 0.04 ml keeps its column below but reads "0.0".
std::string ml(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

const char kStyle[] =
    "body{font-family:sans-serif;background:#fafafa;color:#222;margin:1.5em}\n"
    "h1{font-size:1.4em}\n"
    ".card{background:#fff;border:1px solid #ccc;border-radius:6px;margin:0 0 1.2em 0;padding:0.8em}\n"
    ".card.flagged{border:2px solid #c0392b}\n"
    ".card h2{font-size:1.05em;margin:0 0 0.4em 0}\n"
    ".flags{color:#c0392b;font-weight:bold;margin:0.3em 0}\n"
    ".ok{color:#1e7d32;margin:0.3em 0}\n"
    "img{max-width:100%;image-rendering:pixelated;display:block;margin:0.4em 0}\n"
    "table{border-collapse:collapse;font-size:0.9em}\n"
    "td,th{border:1px solid #ddd;padding:2px 6px;text-align:right}\n"
    "th{background:#f0f0f0}\n";

}  // namespace

std::string url_path_escape(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // Without the cast a byte above 127 could be negative, which isalnum does not accept and
        // which would break the shift into kHex. A space (0x20) becomes "%20", and a two-byte
        // UTF-8 letter becomes two escapes.
        const unsigned char c = static_cast<unsigned char>(ch);
        // RFC 3986's unreserved characters and the separator stay; ':' must
        // not, or "sub-a:b/..." would read as a scheme.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Quotes are escaped too, so the result fits inside attribute values as well as between tags.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// `rows` is taken by value because it is sorted here; the caller's order stays as it was.
std::string qc_index_html(std::vector<StudyRow> rows, const std::vector<std::string>& columns,
                          const std::string& title) {
    // Failed images first: they lack a result altogether.
    std::stable_sort(rows.begin(), rows.end(), [](const StudyRow& a, const StudyRow& b) {
        // Three groups, failed, flagged and clean, each ordered by image name. Both tests compare
        // the two rows before deciding, which keeps the order consistent as sorting requires.
        if (a.failed() != b.failed()) return a.failed();
        if (a.flags.empty() != b.flags.empty()) return !a.flags.empty();
        return a.image < b.image;
    });
    size_t flagged = 0, failed = 0;
    for (const StudyRow& r : rows) {
        // The counts are independent: a failed row that also has flags adds to both.
        flagged += r.flags.empty() ? 0 : 1;
        failed += r.failed() ? 1 : 0;
    }

    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    html_escape(title) + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n";
    h += "<h1>" + html_escape(title) + "</h1>\n";
    h += "<p id=\"summary\">" + std::to_string(rows.size()) + (rows.size() == 1 ? " image, " : " images, ") + std::to_string(failed) + " failed, " +
         std::to_string(flagged) + " flagged (shown first).</p>\n";
    for (const StudyRow& r : rows) {
        // A failed card is marked as flagged too, because the style sheet has its red border only
        // under that class.
        const bool marked = r.failed() || !r.flags.empty();
        h += std::string("<div class=\"card") + (r.failed() ? " failed" : "") + (marked ? " flagged" : "") +
             "\" id=\"" + html_escape(r.image) + "\">\n";
        h += "<h2>" + html_escape(r.participant) + (r.session.empty() ? "" : " " + html_escape(r.session)) +
             " &mdash; " + html_escape(r.image) + "</h2>\n";
        if (r.failed()) {
            h += "<p class=\"flags\">failed: " + html_escape(r.error) + "</p>\n</div>\n";
            // The failed card has closed its div already; the picture and the volumes below are
            // for rows with a result.
            continue;
        }
        if (r.flags.empty()) {
            h += "<p class=\"ok\">no flags</p>\n";
        } else {
            h += "<p class=\"flags\">";
            // The flags decide whether a warning appears, but the notes supply its words, so a
            // flagged row needs its notes filled in.
            for (size_t i = 0; i < r.notes.size(); ++i) h += (i ? "; " : "") + html_escape(r.notes[i]);
            h += "</p>\n";
        }
        // The page fits the picture to its width; a click opens it whole.
        h += "<a href=\"" + url_path_escape(r.picture) + "\"><img src=\"" + url_path_escape(r.picture) +
             "\" alt=\"QC picture of " + html_escape(r.image) + "\"></a>\n";
        h += "<table><tr>";
        // This condition must stay the same as in the loop over the cells below, or values slip
        // under the wrong heading. With volumes 5, 0 and 2, both loops skip the second class.
        for (size_t k = 0; k < columns.size() && k < r.ml.size(); ++k)
            if (r.ml[k] > 0.0) h += "<th>" + html_escape(columns[k]) + " ml</th>";
        h += "<th>intracranial ml</th><th>brain ml</th></tr>\n<tr>";
        for (size_t k = 0; k < columns.size() && k < r.ml.size(); ++k)
            if (r.ml[k] > 0.0) h += "<td>" + ml(r.ml[k]) + "</td>";
        h += "<td>" + ml(r.intracranial_ml) + "</td><td>" + ml(r.brain_ml) + "</td></tr></table>\n</div>\n";
    }
    return h + "</body>\n</html>\n";
}

}  // namespace korv
