// Feeds files, or every file of directories, to a fuzzing target once each,
// for builds without libFuzzer: the checked-in corpus and regression inputs
// run in every build.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

// Runs the fuzzing target on the bytes of each file found under the command-line paths, going down
// into directories. main sums the counts replay returns; a path that cannot be examined or opened
// as a directory sets a shared flag instead of stopping the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool failed = false;

int replay(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::perror(path.c_str());
        failed = true;
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr) {
            std::perror(path.c_str());
            failed = true;
            return 0;
        }
        // Names are gathered and the directory closed before recursing, so nesting holds no
        // streams open. Skipping dot names drops "." and "..", which would recurse without end.
        std::vector<std::string> names;
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(path + "/" + entry->d_name);
        closedir(dir);
        int count = 0;
        for (const std::string &name : names)
            count += replay(name);
        return count;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int count = 0;
    for (int i = 1; i < argc; ++i)
        count += replay(argv[i]);
    std::printf("%s: replayed %d inputs\n", argv[0], count);
    // Zero inputs is a failure too, so an empty corpus cannot pass.
    return count > 0 && !failed ? 0 : 1;
}
