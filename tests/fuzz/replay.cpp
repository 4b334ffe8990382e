// Runs a fuzz target over the files of its corpus, one input each, so the
// ordinary test build keeps every seed and every past finding passing
// without libFuzzer. Usage: replay_NAME DIR...
#include "fuzz_check.h"

#include <dirent.h>
#include <string>
#include <vector>

static int replay_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open\n", path.c_str());
        return -1;
    }
    std::vector<uint8_t> bytes;
    int c;
    while ((c = getc(f)) != EOF)
        bytes.push_back((uint8_t)c);
    fclose(f);
    // An exact-size heap copy, so a sanitizer build sees any read past it.
    uint8_t *copy = (uint8_t *)malloc(bytes.size() ? bytes.size() : 1);
    for (size_t i = 0; i < bytes.size(); i++)
        copy[i] = bytes[i];
    LLVMFuzzerTestOneInput(copy, bytes.size());
    free(copy);
    return 0;
}

int main(int argc, char **argv)
{
    int inputs = 0;
    for (int a = 1; a < argc; a++) {
        DIR *d = opendir(argv[a]);
        if (!d) {
            fprintf(stderr, "%s: not a corpus directory\n", argv[a]);
            return 1;
        }
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (replay_file(std::string(argv[a]) + "/" + e->d_name) < 0) {
                closedir(d);
                return 1;
            }
            inputs++;
        }
        closedir(d);
    }
    // An empty corpus would make the test pass without testing anything.
    if (inputs == 0) {
        fprintf(stderr, "no inputs in the corpus\n");
        return 1;
    }
    printf("%d inputs replayed\n", inputs);
    return 0;
}
