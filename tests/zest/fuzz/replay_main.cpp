// Runs a fuzz target over a fixed, seeded set of inputs so that CI exercises
// it on every build; with clang the same target links against libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main() {
  std::mt19937 rng(20261210);
  const std::string alphabet = "ab_:|\n\r 0123456789-+x";
  int runs = 0;
  for (int i = 0; i < 20000; ++i) {
    size_t len = rng() % (i < 19000 ? 64 : 2000);
    std::vector<uint8_t> input(len);
    bool text_like = (i % 2) == 0;
    for (auto& b : input)
      b = text_like ? static_cast<uint8_t>(alphabet[rng() % alphabet.size()]) : static_cast<uint8_t>(rng());
    if (!input.empty()) input[0] = static_cast<uint8_t>(i);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%d inputs, no crash\n", runs);
  return 0;
}
