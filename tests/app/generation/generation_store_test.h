#pragma once
// The set-up the generation reducer tests share: a feature whose dependencies
// each test fills in, and TestStores run by it.

#include <gtest/gtest.h>

#include "app/features/generation/generation_feature.h"
#include "kit/store/test_store.h"

namespace quorvane::testing {

using GenerationStore = kit::store::TestStore<GenerationFeature::State, GenerationFeature::Action>;

struct GenerationStoreTest : ::testing::Test {
    GenerationFeature feature;

    /// A store from `initial`, reduced by `feature` as the test has set it up.
    GenerationStore makeStore(GenerationFeature::State initial = {}) {
        return GenerationStore(std::move(initial), kit::store::reducerOf(feature));
    }
};

}  // namespace quorvane::testing
