// A plain main for the call-sequence harness: replays files and folders of inputs, for the TSan
// build (libFuzzer's own counters race under ThreadSanitizer), the coverage build and the traces.
//
//   replay [-passes=N] FILE_OR_FOLDER...
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        Collect(path + "/" + e->d_name, files);
    }
    closedir(dir);
}

std::vector<uint8_t> Read(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    uint8_t buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-passes=", 8) == 0) {
            passes = std::atoi(argv[i] + 8);
        } else {
            Collect(argv[i], files);
        }
    }
    long replayed = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& file : files) {
            // Written before the run, so that the last line names the input that failed.
            fprintf(stderr, "replaying: %s\n", file.c_str());
            const std::vector<uint8_t> data = Read(file);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++replayed;
        }
    }
    fprintf(stdout, "replayed: %ld\n", replayed);
    return 0;
}
