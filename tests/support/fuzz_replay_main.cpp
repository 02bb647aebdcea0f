// Replays every file of the given corpus directories (or files) through a
// libFuzzer entry point, for builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int RunFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "no corpus given\n");
        return 1;
    }
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "no such corpus: %s\n", argv[i]);
            return 1;
        }
        int here = 0;
        if (S_ISDIR(st.st_mode)) {
            DIR* d = opendir(argv[i]);
            if (!d) {
                fprintf(stderr, "cannot read corpus: %s\n", argv[i]);
                return 1;
            }
            while (struct dirent* e = readdir(d)) {
                std::string p = std::string(argv[i]) + "/" + e->d_name;
                if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) here += RunFile(p);
            }
            closedir(d);
        } else {
            here += RunFile(argv[i]);
        }
        // A corpus that replays nothing tests nothing: an empty or misnamed
        // directory must fail, not pass.
        if (here == 0) {
            fprintf(stderr, "empty corpus: %s\n", argv[i]);
            return 1;
        }
        count += here;
    }
    printf("replayed %d inputs\n", count);
    return 0;
}
