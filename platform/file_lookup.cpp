// Case-insensitive name lookup of the machine's file directories.
#include "platform/internal.h"

#include <dirent.h>
#include <sys/stat.h>

namespace platform {

// Each component is looked up below the spelling already found for the one before, so a wrong case
// early in the path does not spoil later ones.
std::string resolveCaselessPath(const std::string& dir, const std::string& rel) {
    std::string path = dir;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t e = rel.find('/', start);
        std::string part = rel.substr(start, e == std::string::npos ? std::string::npos : e - start);
        std::string exact = path + "/" + part;
        struct stat st {};
        // An empty component (doubled or trailing '/') adds only a slash; an empty `rel` gives
        // `dir` plus "/".
        if (part.empty() || ::stat(exact.c_str(), &st) == 0) {
            path = exact;
        } else {
            std::string wanted = lowerAscii(part), found = part;
            if (DIR* d = ::opendir(path.c_str())) {
                while (dirent* ent = ::readdir(d)) {
                    if (lowerAscii(ent->d_name) == wanted) {
                        // The entry's own spelling goes into the path, since the next stat needs
                        // it.
                        found = ent->d_name;
                        break;
                    }
                }
                ::closedir(d);
            }
            path += "/" + found;
        }
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return path;
}

} // namespace platform
