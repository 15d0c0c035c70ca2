// A folder of the output tree held open while a run writes into it. Every
// file of the folder is reached through the descriptor (reach()), so a
// link swapped in for the folder, or for one above it, while the networks
// run cannot send a file, a replacement or a removal into another folder:
// what was opened is what is written. in_place() tells whether the folder
// is still the one its path names, for a run to refuse to publish into a
// folder that was moved away.
//
// Linux only: the descriptor is reached as /proc/self/fd/<n>, so that
// every writer that takes a path writes relative to it unchanged.
#pragma once

#include <memory>
#include <string>

namespace korv {

class HeldFolder {
public:
    // The output folder as the user named it (a link there is followed:
    // a folder on another disk is the user's choice), created first with
    // `create`. Throws naming the folder when it cannot be opened.
    static HeldFolder open_root(const std::string& path, bool create);

    // The folder `relative` ("sub-01/anat") below this one, each missing
    // part created; none of the parts may be a link. Throws naming the
    // part that is a link or not a folder.
    HeldFolder below(const std::string& relative) const;

    // `name` inside this folder, spelt so that the path reaches it through
    // the held descriptor.
    std::string reach(const std::string& name) const;

    // The folder as the user knows it, for sentences.
    const std::string& path() const { return shown_; }

    // True when the root's path still leads, through no link below the
    // root, to this very folder.
    bool in_place() const;

    // Throws "the output folder ... was moved or replaced ..." unless
    // in_place().
    void require_in_place() const;

    // `text` with every spelling of reach() turned back into path(), for a
    // sentence that names the file the user knows.
    std::string shown_text(const std::string& text) const;

private:
    HeldFolder(std::shared_ptr<const int> fd, std::string root, std::string relative, std::string shown);

    std::shared_ptr<const int> fd_;  // closed with the last copy
    std::string root_;               // the root as given
    std::string relative_;           // below the root; empty for the root
    std::string shown_;
};

}  // namespace korv
