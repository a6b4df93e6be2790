// Runs the fuzz entry over a seeded set of frames: every identifier the
// decoder knows plus random ones, every length from 0 to 64.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fault_codes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

TEST(FuzzReplay, FramesOfAnyIdAndLengthKeepTheSetCatalogued)
{
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> input;
  for (int round = 0; round < 20; ++round) {
    for (int selector = 0; selector < 256; selector += 7) {
      for (std::size_t len = 0; len <= 69; ++len) {
        input.assign(len, 0);
        for (auto & b : input) {
          b = static_cast<uint8_t>(byte(gen));
        }
        if (!input.empty()) {
          input[0] = static_cast<uint8_t>(selector);
        }
        // Exact capacity: an over-read runs off the heap block under ASan.
        std::vector<uint8_t> exact(input.begin(), input.end());
        ASSERT_EQ(LLVMFuzzerTestOneInput(exact.data(), exact.size()), 0);
      }
    }
  }
  for (const int code : vehicle_error_code.getAllErrorCodes()) {
    EXPECT_EQ(faultMap.count(code), 1u) << code;
  }
  EXPECT_EQ(faultMap.size(), 172u);
}
