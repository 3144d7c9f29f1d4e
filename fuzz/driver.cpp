// A small stand-in for a coverage-guided fuzzer's driver, so that every fuzz target builds with
// g++ and runs in CI: it feeds each file named on the command line (or held in a named folder),
// then a bounded number of random mutations of those inputs (fixed seed, so a failure reproduces).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv)
{
    std::vector<std::string> seeds;
    int iterations = 20000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0) {
            iterations = std::stoi(arg.substr(6));
            continue;
        }
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                files.push_back(entry.path());
        } else {
            files.emplace_back(arg);
        }
        for (const auto &file : files) {
            std::ifstream in(file, std::ios::binary);
            seeds.emplace_back(
                std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty())
        seeds.emplace_back();
    for (const auto &s : seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());

    std::mt19937 rng(12345);
    for (int i = 0; i < iterations; ++i) {
        std::string input = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            const auto pos = input.empty() ? 0 : rng() % (input.size() + 1);
            switch (rng() % 4) {
            case 0:
                input.insert(input.begin() + static_cast<long>(pos), static_cast<char>(rng()));
                break;
            case 1:
                if (pos < input.size())
                    input.erase(pos, 1 + rng() % 4);
                break;
            case 2:
                if (pos < input.size())
                    input[pos] = static_cast<char>(rng());
                break;
            default:
                if (!input.empty())
                    input.resize(rng() % input.size());
                break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    }
    std::printf("%d inputs ran\n", static_cast<int>(seeds.size()) + iterations);
    return 0;
}
