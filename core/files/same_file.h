// Whether two names reach one file: the same device and inode (also through
// a symbolic or a hard link, which no comparison of names can tell), or the
// same place once links and ".." are resolved (for a name not yet made).
#pragma once

#include <string>

namespace korv {

bool same_file(const std::string& a, const std::string& b);

}  // namespace korv
