// Runs the fuzz target over files and folders named on the command line:
// the regression inputs and the fixtures, in every ordinary build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

namespace {

void run_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path root = argv[i];
        if (fs::is_directory(root)) {
            for (const auto &entry : fs::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) run_file(entry.path()), ++count;
            }
        } else {
            run_file(root), ++count;
        }
    }
    std::printf("%d inputs decoded\n", count);
    return count > 0 ? 0 : 1;
}
