// The main of every test program: products compute in float32, the precision the
// goldens were made in. A test of the bfloat16 path chooses it for itself.

#include <gtest/gtest.h>

#include "kit/nn/compute.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kit::nn::setPrecision(kit::nn::Precision::float32);
    return RUN_ALL_TESTS();
}
