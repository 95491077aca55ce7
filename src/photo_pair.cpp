// A photo that is the other photo's side file.
#include "photo_pair.h"

#include <sys/stat.h>

#include "output.h"

namespace {

// Whether PHOTO is the side file of OTHER, by name or as the same file.
bool is_side_file_of(const std::string &photo, const std::string &other)
{
    std::string side = other + "_base64";
    if (photo == side)
        return true;
    struct stat at_photo, at_side;
    return stat(photo.c_str(), &at_photo) == 0 && stat(side.c_str(), &at_side) == 0 &&
           at_photo.st_dev == at_side.st_dev && at_photo.st_ino == at_side.st_ino;
}

} // namespace

bool photos_apart(const std::string &photo1, const std::string &photo2)
{
    for (const std::string *photo : {&photo1, &photo2}) {
        const std::string &other = photo == &photo1 ? photo2 : photo1;
        if (is_side_file_of(*photo, other)) {
            report(*photo, "the side file of " + other +
                               ", which the run replaces with that photo's Base64 text; not compared");
            return false;
        }
    }
    return true;
}
